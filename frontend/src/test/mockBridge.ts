// The real page script of the shell (bridge_page.js) over a scripted native side: what the page
// posts is recorded, and commands and shell operations are answered by handlers of the test.
import pageScript from '../../../src/platform/shell/bridge_page.js?raw';

export interface Posted {
  kind: 'invoke' | 'shell';
  callId: number;
  command?: string;
  operation?: string;
  payload?: unknown;
  args?: Record<string, unknown>;
}

export type Handler = (args: unknown) => unknown;

export class NativeSide {
  posted: Posted[] = [];
  commands = new Map<string, Handler>();
  operations = new Map<string, Handler>();
  logs: { level: string; message: string; location: string | null }[] = [];
  listened = new Set<string>();

  constructor() {
    this.defaults();
  }

  // The log facility and event subscriptions as the shell answers them.
  defaults(): void {
    this.operations.clear();
    this.operations.set('log.log', (args) => {
      const a = args as { level: string; message: string; location: string | null };
      this.logs.push({ level: a.level, message: a.message, location: a.location });
      return null;
    });
    this.operations.set('event.listen', (args) => {
      this.listened.add((args as { event: string }).event);
      return null;
    });
    this.operations.set('event.unlisten', (args) => {
      this.listened.delete((args as { event: string }).event);
      return null;
    });
  }

  receive(text: string): void {
    const message = JSON.parse(text) as Posted;
    this.posted.push(message);
    const handler = message.kind === 'invoke' ? this.commands.get(message.command ?? '') : this.operations.get(message.operation ?? '');
    const input = message.kind === 'invoke' ? message.payload : message.args;
    const name = message.kind === 'invoke' ? message.command : message.operation;
    Promise.resolve()
      .then(() => {
        if (!handler) throw message.kind === 'invoke' ? `Command ${name} not found` : `${name} not allowed`;
        return handler(input);
      })
      .then(
        (value) => this.answer(message.callId, true, value === undefined ? null : value),
        (error: unknown) => this.answer(message.callId, false, error instanceof Error ? error.message : error),
      );
  }

  answer(callId: number, ok: boolean, value: unknown): void {
    window.__PARLIX__ &&
      (window.__PARLIX__ as unknown as { __receive: (m: unknown) => void }).__receive({ type: 'answer', callId, ok, json: JSON.stringify(value) });
  }

  emit(event: string, payload: unknown): void {
    (window.__PARLIX__ as unknown as { __receive: (m: unknown) => void }).__receive({ type: 'event', event, json: JSON.stringify(payload) });
  }

  // A message on a per-call channel, as the shell sends it.
  channel(id: number, index: number, value: unknown): void {
    (window.__PARLIX__ as unknown as { __receive: (m: unknown) => void }).__receive({ type: 'channel', id, index, json: JSON.stringify(value) });
  }

  // The id of the channel passed as `key` to the last call of `command`.
  channelOf(command: string, key: string): number {
    const calls = this.invoked(command);
    const value = (calls[calls.length - 1]?.payload as Record<string, unknown> | undefined)?.[key];
    return typeof value === 'string' && value.startsWith('__CHANNEL__:') ? Number(value.slice('__CHANNEL__:'.length)) : -1;
  }

  invoked(command: string): Posted[] {
    return this.posted.filter((p) => p.kind === 'invoke' && p.command === command);
  }

  operationsCalled(operation: string): Posted[] {
    return this.posted.filter((p) => p.kind === 'shell' && p.operation === operation);
  }

  messages(level?: string): string[] {
    return this.logs.filter((l) => !level || l.level === level).map((l) => l.message);
  }

  reset(): void {
    this.posted = [];
    this.logs = [];
    this.commands.clear();
    this.defaults();
  }
}

let installed: NativeSide | null = null;

// Installs the page script once per test file (the bridge is frozen on the window).
export function installBridge(label = 'main'): NativeSide {
  if (installed) return installed;
  const native = new NativeSide();
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { parlix: { postMessage: (text: string) => native.receive(text) } } };
  (0, eval)(`${pageScript}(${JSON.stringify(label)});`);
  installed = native;
  return native;
}
