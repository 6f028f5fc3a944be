// @vitest-environment node
import type { i18n as I18n } from 'i18next';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { builtinScenarios } from '../../lib/scenarios';
import { normalizeSettings } from '../../lib/settings';
import { translations } from '../../test/i18n';
import type { ConfigApplyResult, SaveConfigurationPayload } from '../../shell/types';
import { SettingsEditor } from './editor';

let en: I18n;
beforeAll(async () => {
  en = await translations('en');
});
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

const settings = normalizeSettings({ recordingHotkey: 'Ctrl+Space', scenarioPickerHotkey: 'Ctrl+Shift+Space' });
const clean: ConfigApplyResult = { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } };

// An editor over a scripted save: each call waits for `answer` unless `autoAnswer` is set.
function setUp({ autoAnswer = true, result = clean as ConfigApplyResult | (() => Promise<ConfigApplyResult>), loginItem = (_enabled: boolean): Promise<unknown> => Promise.resolve(null) } = {}) {
  const saves: SaveConfigurationPayload[] = [];
  const pending: ((r: ConfigApplyResult) => void)[] = [];
  const login: boolean[] = [];
  const editor = new SettingsEditor(settings, {
    save: (payload) => {
      saves.push(structuredClone(payload));
      if (typeof result === 'function') return result();
      if (autoAnswer) return Promise.resolve(result);
      return new Promise((resolve) => pending.push(resolve));
    },
    setLoginItem: (enabled) => {
      login.push(enabled);
      return loginItem(enabled);
    },
    t: en.t,
  });
  editor.takeOver({ settings, scenarios: builtinScenarios() });
  const keys = () => saves.map((s) => s.dirtySettingsKeys);
  return { editor, saves, keys, pending, login };
}
const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

describe('automatic saving', () => {
  it('gives one save 1500 ms after the second of two changes 1 s apart, with both keys', async () => {
    const { editor, saves, keys } = setUp();
    editor.updateSettings({ snapEnabled: false });
    await advance(1000);
    editor.updateSettings({ hideFromDock: true });
    await advance(1499);
    expect(saves).toHaveLength(0);
    await advance(1);
    expect(keys()).toEqual([['snapEnabled', 'hideFromDock']]);
    expect(saves[0]!.settings).toMatchObject({ snapEnabled: false, hideFromDock: true });
    expect(saves[0]!.scenariosDirty).toBe(false);
    expect(editor.dirty).toBe(false);
  });

  it('sends a change made during the call in a second pass with only its own keys', async () => {
    const { editor, keys, pending } = setUp({ autoAnswer: false });
    editor.updateSettings({ snapEnabled: false });
    await advance(1500);
    editor.updateSettings({ typingDelivery: true });
    pending.shift()!(clean);
    await advance(0);
    expect(keys()).toEqual([['snapEnabled'], ['typingDelivery']]);
    expect(editor.current().status).toBe('saving');
    pending.shift()!(clean);
    await advance(0);
    expect(editor.current().status).toBe('saved');
    // The pass's own schedule was the first change's; the second's timer finds nothing to do.
    await advance(1500);
    expect(keys()).toHaveLength(2);
  });

  it('saves nothing for a configuration that only arrived from outside', async () => {
    const { editor, saves } = setUp();
    editor.takeOver({ settings: { ...settings, snapEnabled: false }, scenarios: builtinScenarios().slice(2) });
    await advance(5000);
    expect(saves).toHaveLength(0);
    expect(editor.current().edit.settings.snapEnabled).toBe(false);
  });

  it('marks scenario changes and sends them with the whole list', async () => {
    const { editor, saves } = setUp();
    editor.changeScenarios((list, last) => ({ scenarios: list.slice(1), lastDeleted: last }));
    await advance(1500);
    expect(saves[0]!.scenariosDirty).toBe(true);
    expect(saves[0]!.dirtySettingsKeys).toEqual([]);
    expect(saves[0]!.scenarios).toHaveLength(builtinScenarios().length - 1);
  });

  it('is single-flight: a save asked for while one runs joins it', async () => {
    const { editor, saves, pending } = setUp({ autoAnswer: false });
    editor.updateSettings({ snapEnabled: false });
    const first = editor.save();
    const second = editor.save();
    expect(second).toBe(first);
    pending.shift()!(clean);
    expect(await first).toBe(true);
    expect(saves).toHaveLength(1);
  });
});

describe('status', () => {
  it('goes ready → saving → saved → ready after 1400 ms', async () => {
    const { editor, pending } = setUp({ autoAnswer: false });
    const seen: string[] = [];
    editor.subscribe(() => {
      const status = editor.current().status;
      if (seen[seen.length - 1] !== status) seen.push(status);
    });
    editor.updateSettings({ snapEnabled: false });
    await advance(1500);
    pending.shift()!(clean);
    await advance(1399);
    expect(editor.current().status).toBe('saved');
    await advance(1);
    expect(seen).toEqual(['ready', 'saving', 'saved', 'ready']);
  });

  it('warns with the localised hotkey warnings in their order, and stays so', async () => {
    const structured = JSON.stringify({ code: 'hotkey.toggle_key', params: { action: 'recording', hotkey: 'CapsLock' }, fallback: 'x' });
    const result = { ...clean, hotkeyReport: { settingsHotkeyError: 'settings hotkey', scenarioNavErrors: ['nav'], scenarioHotkeyErrors: [structured], hotkeyConflictErrors: ['conflict'] } };
    const { editor } = setUp({ result });
    editor.updateSettings({ snapEnabled: false });
    await advance(1500);
    expect(editor.current().status).toBe('warning');
    const lines = editor.current().error.split('\n');
    expect(lines[0]).toBe('settings hotkey');
    expect(lines[1]).toBe('nav');
    expect(lines[2]).toContain('CapsLock is a toggle key');
    expect(lines[3]).toBe('conflict');
    await advance(5000);
    expect(editor.current().status).toBe('warning');
  });
});

describe('failures', () => {
  it('blocks every save while the recording hotkey is empty, and saves once it is filled', async () => {
    const { editor, saves, keys } = setUp();
    editor.updateSettings({ recordingHotkey: '' });
    await advance(1500);
    expect(saves).toHaveLength(0);
    expect(editor.current()).toMatchObject({ status: 'failed', error: 'Recording Hotkey must not be empty' });
    editor.updateSettings({ recordingHotkey: 'Ctrl+R ' });
    await advance(1500);
    expect(editor.current().error).toBe('Recording Hotkey must not have leading/trailing spaces');
    editor.updateSettings({ recordingHotkey: 'Ctrl+R' });
    await advance(1500);
    expect(keys()).toEqual([['recordingHotkey']]);
    expect(editor.current().status).toBe('saved');
  });

  it('keeps every dirty key after a rejected save, and the retry sends them again', async () => {
    let reject = true;
    const rejection = JSON.stringify({ code: 'provider.persistence_failed', fallback: 'could not store' });
    const { editor, keys } = setUp({ result: () => (reject ? Promise.reject(rejection) : Promise.resolve(clean)) });
    editor.updateSettings({ snapEnabled: false, hideFromDock: true });
    await advance(1500);
    expect(editor.current().status).toBe('failed');
    expect(editor.current().error).not.toBe(rejection);
    expect(editor.current().error).not.toBe('');
    reject = false;
    expect(await editor.save()).toBe(true);
    expect(keys()).toEqual([
      ['snapEnabled', 'hideFromDock'],
      ['snapEnabled', 'hideFromDock'],
    ]);
  });

  it('switches the login item after saving, and fails with its text when it cannot', async () => {
    const { editor, login, keys } = setUp({ loginItem: () => Promise.reject('autostart: read-only directory') });
    editor.updateSettings({ launchAtLogin: true });
    await advance(1500);
    expect(login).toEqual([true]);
    expect(editor.current()).toMatchObject({ status: 'failed', error: 'Settings saved, but Launch at login was not applied: autostart: read-only directory' });
    expect(editor.dirty).toBe(true);
    editor.updateSettings({ snapEnabled: false });
    await advance(1500);
    expect(keys()[1]).toEqual(['launchAtLogin', 'snapEnabled']);
  });
});

describe('flush, suspension and removal', () => {
  it('flushes at once and cancels the pending schedule', async () => {
    const { editor, saves } = setUp();
    editor.updateSettings({ snapEnabled: false });
    expect(await editor.flush()).toBe(true);
    expect(saves).toHaveLength(1);
    await advance(5000);
    expect(saves).toHaveLength(1);
  });

  it('saves a pending change when the content goes away', async () => {
    const { editor, keys } = setUp();
    editor.updateSettings({ snapEnabled: false });
    await advance(200);
    editor.dispose();
    await advance(0);
    expect(keys()).toEqual([['snapEnabled']]);
  });

  it('writes nothing once suspended: neither the pending save nor the one on removal', async () => {
    const { editor, saves } = setUp();
    editor.updateSettings({ snapEnabled: false });
    await advance(1000);
    void editor.suspend();
    await advance(5000);
    editor.dispose();
    await advance(5000);
    expect(saves).toHaveLength(0);
    expect(await editor.flush()).toBe(false);
  });

  it('stops a running save before its next pass when suspended meanwhile', async () => {
    const { editor, saves, pending } = setUp({ autoAnswer: false });
    editor.updateSettings({ snapEnabled: false });
    const running = editor.save();
    editor.updateSettings({ hideFromDock: true });
    void editor.suspend();
    pending.shift()!(clean);
    expect(await running).toBe(false);
    expect(saves).toHaveLength(1);
    expect(editor.current().status).toBe('ready');
    expect(editor.current().error).toBe('');
  });
});
