// The settings window in jsdom over the scripted native side, with the commands its content
// calls at start answered as a healthy application answers them.
import { act, render, screen } from '@testing-library/react';
import i18next from 'i18next';
import { afterEach, beforeAll, beforeEach, vi } from 'vitest';
import { initTranslations } from '../i18n';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { UpdateCheckProvider } from '../screens/update/updateCheck';
import { ConfigProvider } from '../shell/config';
import { installBridge, type NativeSide } from './mockBridge';

export interface Options {
  settings?: Record<string, unknown>;
  onboardingDone?: unknown;
  route?: unknown;
  save?: (args: unknown) => unknown;
  loginItem?: () => unknown;
  health?: unknown;
  // The stored scenario list; null gives the built-in list.
  scenarios?: unknown;
}

export const CLEAN_RESULT = { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } };

// Sets up the test file (the bridge of the "settings" window, English, fake timers) and gives
// the helpers over it.
export function settingsWindow() {
  let native: NativeSide | null = null;
  const nativeOf = (): NativeSide => native!;
  beforeAll(async () => {
    native = installBridge('settings');
    await initTranslations('en');
  });
  beforeEach(async () => {
    nativeOf().reset();
    await i18next.changeLanguage('en');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  const advance = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });
  const press = async (element: Element) => {
    await act(async () => {
      (element as HTMLElement).click();
      await vi.advanceTimersByTimeAsync(1);
    });
  };
  const byTestId = (id: string) => screen.getByTestId(id);
  const emit = async (event: string, payload: unknown) => {
    await act(async () => {
      nativeOf().emit(event, payload);
      await vi.advanceTimersByTimeAsync(1);
    });
  };
  const calls = () => nativeOf().posted.map((p) => p.command ?? p.operation).filter((name) => name !== 'log.log' && name !== 'event.listen' && name !== 'event.unlisten');
  const status = () => byTestId('settings-status').querySelector('[role="status"]')?.textContent ?? '';

  async function mount({ settings = {}, onboardingDone = true, route = null, save, loginItem = () => false, health = { settingsRecovery: [] }, scenarios = null }: Options = {}) {
    nativeOf().commands.set('get_configuration_snapshot', () => ({
      settings: { uiLanguage: 'en', recordingHotkey: 'Ctrl+Space', autoUpdateCheckEnabled: false, ...settings },
      scenarios,
      appVersion: '1.55.0',
    }));
    nativeOf().commands.set('is_onboarding_done_cmd', () => onboardingDone);
    nativeOf().commands.set('take_settings_route', () => route);
    nativeOf().commands.set('save_configuration', save ?? (() => CLEAN_RESULT));
    nativeOf().commands.set('close_settings', () => null);
    nativeOf().commands.set('discard_flow_recovery', () => null);
    nativeOf().commands.set('resume_flow_recovery', () => null);
    nativeOf().commands.set('round_window_corners', () => null);
    nativeOf().commands.set('get_health_snapshot', () => health);
    nativeOf().operations.set('autostart.is_enabled', loginItem);
    nativeOf().operations.set('autostart.enable', () => null);
    nativeOf().operations.set('autostart.disable', () => null);
    render(
      <ConfigProvider>
        <UpdateCheckProvider>
          <SettingsScreen />
        </UpdateCheckProvider>
      </ConfigProvider>,
    );
    await advance(1);
  }

  const toggle = (name: string) => press(byTestId(`general-${name}`));
  const savedKeys = () => nativeOf().invoked('save_configuration').map((p) => (p.payload as { payload: { dirtySettingsKeys: string[] } }).payload.dirtySettingsKeys);
  const savedPayloads = () => nativeOf().invoked('save_configuration').map((p) => (p.payload as { payload: { settings: Record<string, unknown>; dirtySettingsKeys: string[] } }).payload);
  return { native: nativeOf, advance, press, byTestId, emit, calls, status, mount, toggle, savedKeys, savedPayloads };
}
