import { screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { resetPermissionStore } from '../../shell/permissions';
import { settingsWindow } from '../../test/settingsWindow';

const { native, advance, press, byTestId, mount, calls } = settingsWindow();

const PACKED = '/usr/lib/parlix/resources/models/stt/pocketsphinx-en-us';

function machine({ unmapped = [[], []] as string[][], monitoring = true } = {}) {
  const commands = native().commands;
  commands.set('get_required_permissions', () => ['microphone', 'accessibility', 'inputMonitoring']);
  commands.set('check_microphone_permission', () => true);
  commands.set('check_accessibility_permission', () => true);
  commands.set('check_input_monitoring_permission', () => monitoring);
  commands.set('reregister_hotkeys', () => null);
  commands.set('get_unmapped_hotkey_keys', () => unmapped);
  commands.set('get_stt_models_cmd', () => []);
  commands.set('get_stt_downloaded_models_cmd', () => [{ id: 'pocketsphinx-en-us', path: PACKED }]);
  commands.set('get_stt_model_capabilities_cmd', () => ({}));
  commands.set('test_stt_model', () => 'ok');
  commands.set('complete_onboarding', () => null);
}

const onboard = (settings: Record<string, unknown> = {}) => mount({ onboardingDone: false, settings: { recordingHotkey: 'RightCmd', scenarioPickerHotkey: 'RightOption', ...settings } });

beforeEach(() => resetPermissionStore());

describe('onboarding', () => {
  it('says plainly when the keyboard has no key of the recording hotkey, and offers the hotkeys tab', async () => {
    // A laptop keyboard map without Super_R.
    machine({ unmapped: [['RightCmd'], []] });
    await onboard();
    expect(byTestId('onboarding-step-welcome')).toBeTruthy();
    const notice = byTestId('onboarding-missing-keys');
    expect(notice.textContent).toContain('This keyboard has no R Super key for the Dictation hotkey (R Super).');
    expect(native().invoked('get_unmapped_hotkey_keys').map((p) => p.payload)).toEqual([{ hotkeys: ['RightCmd', 'RightOption'] }]);
    // Nothing is changed without the user: no save.
    expect(calls()).not.toContain('save_configuration');
    await press(byTestId('onboarding-open-hotkeys'));
    expect(screen.queryByTestId('onboarding')).toBeNull();
    expect(byTestId('settings-pane').dataset.tab).toBe('hotkeys');
  });

  it('shows no notice when every key is on the map', async () => {
    machine();
    await onboard();
    expect(screen.queryByTestId('onboarding-missing-keys')).toBeNull();
  });

  it('reads the permissions every 2000 ms while it is shown', async () => {
    machine({ monitoring: false });
    await onboard();
    const checks = () => native().invoked('check_input_monitoring_permission').length;
    const before = checks();
    await advance(2000);
    expect(checks()).toBe(before + 1);
    await advance(4000);
    expect(checks()).toBe(before + 3);
  });

  it('activates the packed model with Continue when it is the only one, and checks it', async () => {
    machine();
    await onboard();
    await press(byTestId('onboarding-continue'));
    await press(byTestId('onboarding-next'));
    expect(byTestId('onboarding-step-model')).toBeTruthy();
    await press(byTestId('onboarding-model-continue'));
    await advance(10);
    const saved = native().invoked('save_configuration').map((p) => (p.payload as { payload: { settings: Record<string, unknown>; dirtySettingsKeys: string[] } }).payload);
    expect(saved).toHaveLength(1);
    expect(saved[0]!.settings.sttModelPath).toEqual({ kind: 'configured', path: PACKED });
    expect(saved[0]!.dirtySettingsKeys).toEqual(['sttModelPath', 'sttCustomModelPaths']);
    // The packed model is an installed model, not a custom folder.
    expect(native().invoked('test_stt_model').length).toBeGreaterThan(0);
    expect(byTestId('onboarding-model-ok').dataset.path).toBe(PACKED);
    expect((byTestId('onboarding-model-continue') as HTMLButtonElement).disabled).toBe(false);
  });
});
