// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { allKnown, allReady, missingPermissions, PermissionStore, type PermissionCommands, type PermissionId } from './permissions';

// A deferred answer the test settles by hand.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Scripted commands: each check answers from `granted` unless a test holds it back.
function scripted(granted: Partial<Record<PermissionId, boolean>>) {
  const calls: string[] = [];
  const held: { id: PermissionId; answer: ReturnType<typeof deferred<boolean>> }[] = [];
  let holdChecks = false;
  let listAnswer: Promise<string[]> | null = null;
  const commands: PermissionCommands = {
    required: () => {
      calls.push('required');
      return listAnswer ?? Promise.resolve(['microphone', 'accessibility', 'inputMonitoring']);
    },
    check: (id) => {
      calls.push(`check ${id}`);
      if (holdChecks) {
        const answer = deferred<boolean>();
        held.push({ id, answer });
        return answer.promise;
      }
      return granted[id] === undefined ? Promise.reject(new Error('no answer')) : Promise.resolve(granted[id]!);
    },
    request: (id) => {
      calls.push(`request ${id}`);
      return Promise.resolve(granted[id] === true);
    },
    openSettings: (id) => {
      calls.push(`open ${id}`);
      return Promise.resolve(null);
    },
    reregisterHotkeys: () => {
      calls.push('reregister');
      return Promise.resolve(null);
    },
  };
  return {
    commands,
    calls,
    held,
    hold: (on: boolean) => (holdChecks = on),
    holdList: (answer: Promise<string[]>) => (listAnswer = answer),
    count: (name: string) => calls.filter((c) => c === name).length,
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('permission state', () => {
  it('stores a pass: the required list in its order, a failed check as unknown', async () => {
    const native = scripted({ microphone: true, inputMonitoring: false });
    const store = new PermissionStore(native.commands);
    store.attach();
    await store.checkAll();
    const snapshot = store.current();
    expect(snapshot.required).toEqual(['microphone', 'accessibility', 'inputMonitoring']);
    expect(snapshot.states).toEqual({ microphone: true, accessibility: null, inputMonitoring: false });
    expect(missingPermissions(snapshot)).toEqual(['accessibility', 'inputMonitoring']);
    expect(allKnown(snapshot)).toBe(false);
    expect(allReady(snapshot)).toBe(false);
  });

  it('lets only the newest pass change the state', async () => {
    const native = scripted({});
    const store = new PermissionStore(native.commands);
    store.attach();
    native.hold(true);
    const first = store.checkAll();
    await settle();
    const second = store.checkAll();
    await settle();
    expect(native.held).toHaveLength(6);
    // The newer pass answers first: all granted. The older one's late "missing" is dropped.
    for (const { answer } of native.held.slice(3)) answer.resolve(true);
    await second;
    for (const { answer } of native.held.slice(0, 3)) answer.resolve(false);
    await first;
    expect(store.current().states).toEqual({ microphone: true, accessibility: true, inputMonitoring: true });
    expect(allReady(store.current())).toBe(true);
  });

  it('reads the list once: passes that start while the first read is pending share it', async () => {
    const native = scripted({ microphone: true, accessibility: true, inputMonitoring: true });
    const list = deferred<string[]>();
    native.holdList(list.promise);
    const store = new PermissionStore(native.commands);
    store.attach();
    const passes = [store.checkAll(), store.checkAll(), store.checkAll()];
    list.resolve(['microphone', 'inputMonitoring']);
    await Promise.all(passes);
    expect(native.count('required')).toBe(1);
    // Only the newest pass ran to the end; the two it overtook stored nothing.
    expect(store.current().required).toEqual(['microphone', 'inputMonitoring']);
    await store.checkAll();
    expect(native.count('required')).toBe(1);
  });

  it('changes nothing once no screen shows it', async () => {
    const native = scripted({ microphone: true, accessibility: true, inputMonitoring: true });
    const store = new PermissionStore(native.commands);
    const detach = store.attach();
    native.hold(true);
    const pass = store.checkAll();
    await settle();
    detach();
    for (const { answer } of native.held) answer.resolve(true);
    await pass;
    expect(store.current().checked).toBe(false);
  });

  it('re-registers the hotkeys once per turn of Input Monitoring to granted', async () => {
    const granted: Partial<Record<PermissionId, boolean>> = { microphone: true, accessibility: true, inputMonitoring: true };
    const native = scripted(granted);
    const store = new PermissionStore(native.commands);
    store.attach();
    // Seen granted the first time, then again: one call.
    await store.checkAll();
    await store.checkAll();
    expect(native.count('reregister')).toBe(1);
    // Missing, then granted again: one more.
    granted.inputMonitoring = false;
    await store.checkAll();
    expect(native.count('reregister')).toBe(1);
    granted.inputMonitoring = true;
    await store.checkAll();
    await store.checkAll();
    expect(native.count('reregister')).toBe(2);
  });

  it('grants: a request answered true marks it granted and re-registers once; a refusal opens the settings', async () => {
    const granted: Partial<Record<PermissionId, boolean>> = { microphone: false, accessibility: true, inputMonitoring: false };
    const native = scripted(granted);
    const store = new PermissionStore(native.commands);
    store.attach();
    await store.checkAll();
    expect(await store.requestGrant('microphone')).toBe(false);
    expect(native.calls).toContain('open microphone');
    granted.inputMonitoring = true;
    expect(await store.requestGrant('inputMonitoring')).toBe(true);
    expect(store.current().states.inputMonitoring).toBe(true);
    await store.checkAll();
    await settle();
    expect(native.count('reregister')).toBe(1);
  });

  it('a request invalidates the pass that runs, and ignores ids that are not required', async () => {
    const granted: Partial<Record<PermissionId, boolean>> = { microphone: false, accessibility: true, inputMonitoring: true };
    const native = scripted(granted);
    native.holdList(Promise.resolve(['microphone']));
    const store = new PermissionStore(native.commands);
    store.attach();
    await store.checkAll();
    expect(await store.requestGrant('accessibility')).toBe(false);
    expect(native.calls).not.toContain('request accessibility');

    native.hold(true);
    const pass = store.checkAll();
    await settle();
    granted.microphone = true;
    expect(await store.requestGrant('microphone')).toBe(true);
    native.held[0]!.answer.resolve(false);
    await pass;
    expect(store.current().states.microphone).toBe(true);
  });
});
