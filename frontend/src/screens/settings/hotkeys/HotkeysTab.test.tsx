import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { FOCUS_GRACE_MS } from '../../../ui/HotkeyRecorder';
import { settingsWindow } from '../../../test/settingsWindow';

const { native: nativeOf, advance, press, byTestId, emit, mount, savedPayloads, status } = settingsWindow();

const SCENARIOS = [{ id: 'fix', title: 'Fix it', kind: 'selection', order: 0, hotkey: 'F6', preset: false, pipeline: { processors: [], output: 'insert' } }];

async function openTab(options: { conflicts?: (args: unknown) => unknown; health?: unknown; start?: () => unknown; settings?: Record<string, unknown> } = {}) {
  nativeOf().commands.set('detect_hotkey_conflicts_cmd', options.conflicts ?? (() => []));
  nativeOf().commands.set('start_hotkey_capture', options.start ?? (() => null));
  nativeOf().commands.set('stop_hotkey_capture', () => null);
  nativeOf().commands.set('request_input_monitoring_permission', () => true);
  await mount({ settings: { recordingHotkey: 'RightCmd', ...options.settings }, scenarios: SCENARIOS, health: options.health ?? { settingsRecovery: [] } });
  await press(byTestId('settings-tab-hotkeys'));
  await advance(1);
}

const recorder = (key: string) => byTestId(`hotkeys-${key}-button`);
const invokedCount = (command: string) => nativeOf().invoked(command).length;

describe('hotkey recorder', () => {
  it('records a chord from the capture events and saves it under its key', async () => {
    await openTab();
    await press(recorder('recordingHotkey'));
    expect(nativeOf().invoked('start_hotkey_capture').map((p) => p.payload)).toEqual([{ allowModifierOnly: true }]);
    expect(recorder('recordingHotkey').textContent).toBe('…');
    expect(screen.getByRole('tooltip').textContent).toContain('Esc cancels');
    await emit('hotkey-capture', { state: 'pending', label: '⌃⌥' });
    expect(recorder('recordingHotkey').textContent).toBe('Ctrl+Alt');
    await emit('hotkey-capture', { state: 'rejected', code: 'hotkey.toggle_key', message: 'raw' });
    expect(byTestId('hotkeys-recordingHotkey-error').textContent).toBe('CapsLock is a toggle key and cannot be assigned.');
    expect(recorder('recordingHotkey').getAttribute('aria-pressed')).toBe('true');
    await emit('hotkey-capture', { state: 'rejected', code: 'hotkey.unsupported_platform', message: 'Not on this system' });
    expect(byTestId('hotkeys-recordingHotkey-error').textContent).toBe('Not on this system');
    await emit('hotkey-capture', { state: 'captured', spec: 'Ctrl+Option+D', label: '⌃⌥D' });
    expect(recorder('recordingHotkey').getAttribute('aria-pressed')).toBe('false');
    expect(screen.queryByTestId('hotkeys-recordingHotkey-error')).toBeNull();
    expect(recorder('recordingHotkey').textContent).toBe('CtrlAltD');
    expect(invokedCount('stop_hotkey_capture')).toBe(0);
    await advance(1500);
    expect(savedPayloads()[0]!.dirtySettingsKeys).toEqual(['recordingHotkey']);
    expect(savedPayloads()[0]!.settings.recordingHotkey).toBe('Ctrl+Option+D');
  });

  it('stops the first recorder when a second starts; events then reach only the second', async () => {
    await openTab();
    await press(recorder('recordingHotkey'));
    await press(recorder('settingsHotkey'));
    expect(invokedCount('stop_hotkey_capture')).toBe(1);
    const order = nativeOf().posted.filter((p) => p.command === 'start_hotkey_capture' || p.command === 'stop_hotkey_capture').map((p) => p.command);
    expect(order).toEqual(['start_hotkey_capture', 'stop_hotkey_capture', 'start_hotkey_capture']);
    expect(recorder('recordingHotkey').getAttribute('aria-pressed')).toBe('false');
    await emit('hotkey-capture', { state: 'captured', spec: 'F9', label: 'F9' });
    expect(recorder('settingsHotkey').textContent).toBe('F9');
    expect(recorder('recordingHotkey').textContent).toBe('R Super');
  });

  it.each<[string, (r: HTMLElement) => Promise<void>]>([
    ['a second click', (r) => press(r)],
    ['the window losing focus', async () => {
      await act(async () => {
        window.dispatchEvent(new Event('blur'));
        await vi.advanceTimersByTimeAsync(FOCUS_GRACE_MS + 1);
      });
    }],
    ['a tab switch', () => press(byTestId('settings-tab-general'))],
  ])('stops the capture on %s', async (_name, stop) => {
    await openTab();
    await press(recorder('recordingHotkey'));
    await stop(recorder('recordingHotkey'));
    expect(invokedCount('stop_hotkey_capture')).toBe(1);
    if (screen.queryByTestId('hotkeys-tab')) expect(recorder('recordingHotkey').getAttribute('aria-pressed')).toBe('false');
  });

  it('keeps capturing through a focus loss that the key grab gives back at once', async () => {
    await openTab();
    await press(recorder('recordingHotkey'));
    await act(async () => {
      window.dispatchEvent(new Event('blur'));
      await vi.advanceTimersByTimeAsync(50);
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(FOCUS_GRACE_MS * 2);
    });
    expect(invokedCount('stop_hotkey_capture')).toBe(0);
    expect(recorder('recordingHotkey').getAttribute('aria-pressed')).toBe('true');
  });

  it('shows a failed start with a grant button and does not stop what never started', async () => {
    await openTab({ start: () => Promise.reject(JSON.stringify({ code: 'hotkey.input_monitoring_required', fallback: 'Recording a hotkey requires Input Monitoring permission' })) });
    await press(recorder('recordingHotkey'));
    await advance(1);
    expect(recorder('recordingHotkey').getAttribute('aria-pressed')).toBe('false');
    expect(byTestId('hotkeys-recordingHotkey-error').textContent).toContain('XInput 2.2');
    await press(screen.getByRole('button', { name: 'Grant' }));
    expect(invokedCount('request_input_monitoring_permission')).toBe(1);
    expect(invokedCount('stop_hotkey_capture')).toBe(0);
  });

  it('clears an optional binding with the cross; a required one is reset to its default instead of emptied', async () => {
    await openTab({ settings: { recordingHotkey: 'Ctrl+Alt+R', scenarioPickerHotkey: 'RightOption', settingsHotkey: 'Ctrl+Comma' } });
    expect(screen.queryByTestId('hotkeys-recordingHotkey-clear')).toBeNull();
    expect(screen.queryByTestId('hotkeys-scenarioPickerHotkey-clear')).toBeNull();
    // The picker's binding is its default already: nothing to reset.
    expect(screen.queryByTestId('hotkeys-scenarioPickerHotkey-reset')).toBeNull();
    const reset = byTestId('hotkeys-recordingHotkey-reset');
    expect(reset.getAttribute('aria-label')).toBe('Open voice scenarios: Reset');
    expect(reset.getAttribute('title')).toBe('Reset: R Super');
    await press(reset);
    expect(recorder('recordingHotkey').textContent).toBe('R Super');
    expect(screen.queryByTestId('hotkeys-recordingHotkey-reset')).toBeNull();
    await press(byTestId('hotkeys-settingsHotkey-clear'));
    expect(recorder('settingsHotkey').textContent).toBe('Set');
    await advance(1600);
    expect(savedPayloads()).toHaveLength(1);
    expect(savedPayloads()[0]!.dirtySettingsKeys.sort()).toEqual(['recordingHotkey', 'settingsHotkey']);
    expect(savedPayloads()[0]!.settings).toMatchObject({ recordingHotkey: 'RightCmd', settingsHotkey: '' });
    expect(status()).toBe('Saved');
  });

  it.each([
    ['recorded', async () => {
      await press(recorder('scenarioPickerHotkey'));
      await emit('hotkey-capture', { state: 'captured', spec: 'RightShift', label: '⇧' });
    }, 'RightShift'],
    ['reset', () => press(byTestId('hotkeys-scenarioPickerHotkey-reset')), 'RightOption'],
  ])('takes an empty required binding that came from the store back to ready as soon as one is %s, then saves every change', async (_how, mend, spec) => {
    await openTab({ settings: { scenarioPickerHotkey: '', settingsHotkey: 'Ctrl+Comma' } });
    expect(recorder('scenarioPickerHotkey').textContent).toBe('Set');
    // A change elsewhere is refused while the binding is empty.
    await press(byTestId('hotkeys-settingsHotkey-clear'));
    await advance(1600);
    expect(savedPayloads()).toHaveLength(0);
    expect(status()).toBe('Scenario Picker Hotkey must not be empty');
    await mend();
    expect(byTestId('settings-status').dataset.status).toBe('ready');
    expect(status()).toBe('Ready');
    await advance(1600);
    expect(savedPayloads()).toHaveLength(1);
    expect(savedPayloads()[0]!.settings).toMatchObject({ scenarioPickerHotkey: spec, settingsHotkey: '' });
    expect(status()).toBe('Saved');
    await advance(1500);
    expect(status()).toBe('Ready');
  });
});

describe('hotkeys tab notices', () => {
  it('shows the conflicts of the working copies with both action names', async () => {
    const asked: unknown[] = [];
    await openTab({
      conflicts: (args) => {
        asked.push(args);
        return [['RightCmd', 'Open voice scenarios', 'Fix it']];
      },
    });
    const conflict = byTestId('hotkeys-conflict');
    expect(conflict.textContent).toBe('R Super is assigned to both Open voice scenarios and Fix it. Choose another shortcut; changes will not be saved.');
    const last = asked[asked.length - 1] as { settings: { recordingHotkey: string }; scenarios: { id: string }[] };
    expect(last.settings.recordingHotkey).toBe('RightCmd');
    expect(last.scenarios.map((s) => s.id)).toEqual(['fix']);
    const before = asked.length;
    await press(recorder('settingsHotkey'));
    await emit('hotkey-capture', { state: 'captured', spec: 'F2', label: 'F2' });
    expect(asked.length).toBe(before + 1);
    expect((asked[before] as { settings: { settingsHotkey: string } }).settings.settingsHotkey).toBe('F2');
  });

  it('counts a failed detection as no conflicts', async () => {
    await openTab({ conflicts: () => Promise.reject('boom') });
    expect(screen.queryByTestId('hotkeys-conflict')).toBeNull();
  });

  it('shows health notices with their grant and reset actions', async () => {
    nativeOf().commands.set('request_microphone_permission', () => true);
    await openTab({
      health: {
        settingsRecovery: [],
        hotkeys: {
          recording: { status: 'permissionDenied', permission: 'inputMonitoring', recovery: { kind: 'grantPermission', permission: 'inputMonitoring' } },
          scenario_nav_voice: { status: 'conflict', recovery: { kind: 'resetToDefault' } },
          scenarios: { status: 'invalid', detail: "Failed to register scenario nav hotkey 'RightOption+K': the key is grabbed", recovery: { kind: 'resetToDefault' } },
        },
      },
    });
    const recording = byTestId('hotkeys-health-recording');
    expect(recording.textContent).toContain('The “Global hotkeys” permission is not granted');
    await press(recording.querySelector('button')!);
    expect(invokedCount('request_input_monitoring_permission')).toBe(1);
    // The application's message names the hotkey by its stored spec; the tab names it by its label.
    expect(byTestId('hotkeys-health-scenarios').textContent).toContain("The combination could not be registered: Failed to register scenario nav hotkey 'R Alt + K': the key is grabbed");
    expect(byTestId('hotkeys-health-scenarios').querySelector('button')).toBeNull();
    await press(byTestId('hotkeys-reset-scenario_nav_voice'));
    await advance(1500);
    expect(savedPayloads()[0]!.dirtySettingsKeys.sort()).toEqual(['voiceNextScenarioHotkey', 'voicePrevScenarioHotkey']);
    expect(savedPayloads()[0]!.settings).toMatchObject({ voicePrevScenarioHotkey: 'Command+ArrowLeft', voiceNextScenarioHotkey: 'Command+ArrowRight' });
  });

  it('lists scenario shortcuts and edits a scenario hotkey in place', async () => {
    await openTab();
    expect(screen.getByText('Scenario shortcuts')).toBeTruthy();
    await press(recorder('scenario-fix'));
    await emit('hotkey-capture', { state: 'captured', spec: 'F7', label: 'F7' });
    await advance(1500);
    const saved = nativeOf().invoked('save_configuration').map((p) => (p.payload as { payload: { scenarios: { id: string; hotkey: string }[]; scenariosDirty: boolean } }).payload);
    expect(saved[0]!.scenariosDirty).toBe(true);
    expect(saved[0]!.scenarios.find((s) => s.id === 'fix')!.hotkey).toBe('F7');
    fireEvent.click(document.body);
  });
});
