// The page's way to the application: the frozen `window.__PARLIX__` that the shell injects
// before any script of the page runs. Everything else reaches the bridge through this module.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export interface BridgeChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  close(): void;
}

export interface ParlixBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  shell(operation: string, args?: unknown): Promise<unknown>;
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  Channel: new <T = unknown>(onmessage?: (message: T) => void) => BridgeChannel<T>;
  log(level: string, message: string, location?: string | null): Promise<unknown>;
  attachConsole?: () => Promise<() => void>;
  label?: string;
}

declare global {
  interface Window {
    __PARLIX__?: ParlixBridge;
  }
}

export class BridgeUnavailable extends Error {
  constructor() {
    super('the application bridge is not available');
    this.name = 'BridgeUnavailable';
  }
}

export function bridge(): ParlixBridge | null {
  return typeof window !== 'undefined' && window.__PARLIX__ ? window.__PARLIX__ : null;
}

function required(): ParlixBridge {
  const b = bridge();
  if (!b) throw new BridgeUnavailable();
  return b;
}

// The label of the window this page runs in; empty outside the application.
export function windowLabel(): string {
  return bridge()?.label ?? '';
}

export async function invokeCommand(command: string, args?: unknown): Promise<unknown> {
  return required().invoke(command, args ?? {});
}

export async function shellOperation(operation: string, args?: unknown): Promise<unknown> {
  return required().shell(operation, args ?? {});
}

export async function listenEvent<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return required().listen<T>(event, (e) => handler(e.payload));
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<unknown> {
  return required().emitTo(target, event, payload ?? null);
}

// A per-call channel: passed as a command argument, it carries the command's stream in order.
export function createChannel<T>(onmessage: (message: T) => void): BridgeChannel<T> {
  const B = required().Channel;
  return new B<T>(onmessage);
}
