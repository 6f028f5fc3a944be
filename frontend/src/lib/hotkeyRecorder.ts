// How a hotkey recorder reads what the application's capture reports ("hotkey-capture"), and
// which recorder of the window is the one capturing. Only one captures at a time: starting one
// stops the other first, and events reach only the active one.
import { errorCode } from './errors';
import { liveKeys } from './hotkeyLabels';
import { isObject, isText } from './json';

export type CaptureEvent =
  | { state: 'pending'; label: string }
  | { state: 'captured'; spec: string; label: string }
  | { state: 'rejected'; code: string; message: string }
  | { state: 'cancelled' };

export function readCaptureEvent(payload: unknown): CaptureEvent | null {
  if (!isObject(payload)) return null;
  const text = (key: string) => (isText(payload[key]) ? (payload[key] as string) : '');
  switch (payload.state) {
    case 'pending':
      return { state: 'pending', label: text('label') };
    case 'captured':
      return isText(payload.spec) ? { state: 'captured', spec: payload.spec, label: text('label') } : null;
    case 'rejected':
      return { state: 'rejected', code: text('code'), message: text('message') };
    case 'cancelled':
      return { state: 'cancelled' };
    default:
      return null;
  }
}

// What an event does to a recorder: nothing unless it is the active one.
export type CaptureStep =
  | { kind: 'ignore' }
  | { kind: 'live'; label: string }
  | { kind: 'bind'; spec: string }
  | { kind: 'reject'; key: string; fallback: string }
  | { kind: 'end' };

export function captureStep(event: CaptureEvent | null, active: boolean): CaptureStep {
  if (!active || event === null) return { kind: 'ignore' };
  switch (event.state) {
    case 'pending':
      return { kind: 'live', label: liveKeys(event.label) };
    case 'captured':
      return { kind: 'bind', spec: event.spec };
    case 'rejected':
      return { kind: 'reject', key: rejectionKey(event.code), fallback: event.message };
    case 'cancelled':
      return { kind: 'end' };
  }
}

// "hotkey.toggle_key" is shown as "settings.hotkeys.recorder.toggle_key".
export function rejectionKey(code: string): string {
  return `settings.hotkeys.recorder.${code.replace(/^hotkey\./, '')}`;
}

// The permission a failed start asks for, when the user can grant it from the notice.
export function grantableStartFailure(error: string): 'inputMonitoring' | 'accessibility' | null {
  const code = errorCode(error);
  if (code === 'hotkey.input_monitoring_required') return 'inputMonitoring';
  if (code === 'hotkey.accessibility_required') return 'accessibility';
  return null;
}

export interface RecorderHandle {
  // Leaves the capturing state and asks the application to stop.
  stop: () => void;
}

// The window's active recorder.
let active: RecorderHandle | null = null;

export function isActiveRecorder(handle: RecorderHandle): boolean {
  return active === handle;
}

// Makes `handle` the active recorder; the one that was active is stopped first.
export function takeCapture(handle: RecorderHandle): void {
  const previous = active;
  active = handle;
  if (previous && previous !== handle) previous.stop();
}

// The recorder is no longer capturing (it stopped, or its start failed).
export function releaseCapture(handle: RecorderHandle): void {
  if (active === handle) active = null;
}
