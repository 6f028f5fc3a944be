// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { liveKeys } from './hotkeyLabels';
import { captureStep, grantableStartFailure, isActiveRecorder, readCaptureEvent, rejectionKey, releaseCapture, takeCapture, type CaptureStep } from './hotkeyRecorder';

describe('hotkey recorder event rules', () => {
  it.each<[string, unknown, boolean, CaptureStep]>([
    ['pending shows the keys held in the words of the caps', { state: 'pending', label: '⌃⌥' }, true, { kind: 'live', label: 'Ctrl+Alt' }],
    ['pending before the first key', { state: 'pending', label: '' }, true, { kind: 'live', label: '' }],
    ['captured binds the spec, not the label', { state: 'captured', spec: 'Ctrl+Option+D', label: '⌃⌥D' }, true, { kind: 'bind', spec: 'Ctrl+Option+D' }],
    ['a lone right Super stays under its stored name', { state: 'captured', spec: 'RightCmd', label: '⌘' }, true, { kind: 'bind', spec: 'RightCmd' }],
    ['rejected maps the code below the recorder texts', { state: 'rejected', code: 'hotkey.toggle_key', message: 'CapsLock…' }, true, { kind: 'reject', key: 'settings.hotkeys.recorder.toggle_key', fallback: 'CapsLock…' }],
    ['an unknown key', { state: 'rejected', code: 'hotkey.unknown_key', message: 'no' }, true, { kind: 'reject', key: 'settings.hotkeys.recorder.unknown_key', fallback: 'no' }],
    ['a code without a text of its own keeps the message as fallback', { state: 'rejected', code: 'hotkey.unsupported_platform', message: 'not here' }, true, { kind: 'reject', key: 'settings.hotkeys.recorder.unsupported_platform', fallback: 'not here' }],
    ['cancelled ends the capture', { state: 'cancelled' }, true, { kind: 'end' }],
    ['an event for another recorder is ignored', { state: 'captured', spec: 'Ctrl+K', label: '' }, false, { kind: 'ignore' }],
    ['a cancel for another recorder is ignored', { state: 'cancelled' }, false, { kind: 'ignore' }],
    ['a captured event without a spec is ignored', { state: 'captured', label: 'x' }, true, { kind: 'ignore' }],
    ['an unknown state is ignored', { state: 'armed' }, true, { kind: 'ignore' }],
    ['a payload that is no object is ignored', 'captured', true, { kind: 'ignore' }],
  ])('%s', (_name, payload, active, step) => {
    expect(captureStep(readCaptureEvent(payload), active)).toEqual(step);
  });

  it.each([
    ['⌘', 'Super'],
    ['⌃⌥T', 'Ctrl+Alt+T'],
    ['⌘⇧K', 'Super+Shift+K'],
    ['⌃⌥␣', 'Ctrl+Alt+␣'],
    ['FnF5', 'Fn+F5'],
    ['§→', '§→'],
    ['F', 'F'],
    ['', ''],
  ])('the live label %s reads %s', (label, shown) => {
    expect(liveKeys(label)).toBe(shown);
  });

  it.each([
    ['hotkey.toggle_key', 'settings.hotkeys.recorder.toggle_key'],
    ['unknown_key', 'settings.hotkeys.recorder.unknown_key'],
    ['hotkey.hotkey.x', 'settings.hotkeys.recorder.hotkey.x'],
  ])('rejection %s reads %s', (code, key) => {
    expect(rejectionKey(code)).toBe(key);
  });

  it.each<[string, string, 'inputMonitoring' | 'accessibility' | null]>([
    ['input monitoring', JSON.stringify({ code: 'hotkey.input_monitoring_required', fallback: 'x' }), 'inputMonitoring'],
    ['accessibility', JSON.stringify({ code: 'hotkey.accessibility_required', fallback: 'x' }), 'accessibility'],
    ['a failed tap', JSON.stringify({ code: 'hotkey.capture_failed', fallback: 'x' }), null],
    ['a plain text', 'hotkey capture: session lock poisoned', null],
  ])('a failed start for %s offers %s', (_name, error, grant) => {
    expect(grantableStartFailure(error)).toBe(grant);
  });

  it('keeps one active recorder: taking the capture stops the one before', () => {
    const first = { stop: vi.fn() };
    const second = { stop: vi.fn() };
    takeCapture(first);
    expect(isActiveRecorder(first)).toBe(true);
    takeCapture(second);
    expect(first.stop).toHaveBeenCalledTimes(1);
    expect(isActiveRecorder(first)).toBe(false);
    expect(isActiveRecorder(second)).toBe(true);
    releaseCapture(first);
    expect(isActiveRecorder(second)).toBe(true);
    releaseCapture(second);
    expect(isActiveRecorder(second)).toBe(false);
    expect(second.stop).not.toHaveBeenCalled();
  });
});
