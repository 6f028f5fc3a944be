import i18next from 'i18next';
import { beforeEach, describe, expect, it } from 'vitest';
import { resetPermissionStore } from '../../../shell/permissions';
import { settingsWindow } from '../../../test/settingsWindow';

const { native, byTestId, mount, press } = settingsWindow();

beforeEach(() => resetPermissionStore());

// An X11 session without a microphone: the keyboard rows are met by the session itself.
function x11WithoutMicrophone() {
  const commands = native().commands;
  commands.set('get_required_permissions', () => ['microphone', 'accessibility', 'inputMonitoring']);
  commands.set('check_microphone_permission', () => false);
  commands.set('check_accessibility_permission', () => true);
  commands.set('check_input_monitoring_permission', () => true);
  commands.set('reregister_hotkeys', () => null);
}

const CASES = [
  {
    language: 'en',
    ready: '✓ Works in X11',
    rows: { accessibility: 'Typing and selection', inputMonitoring: 'Global hotkeys' },
    macOnly: /Accessibility|Input Monitoring|System Settings|Granted/,
  },
  {
    language: 'ru',
    ready: '✓ Работает в X11',
    rows: { accessibility: 'Ввод текста и выделение', inputMonitoring: 'Глобальные горячие клавиши' },
    macOnly: /Специальные возможности|Мониторинг ввода|Системные настройки|Предоставлено/,
  },
];

describe('permissions on an X11 session', () => {
  it.each(CASES)('the tab names no macOS permission and marks the keyboard rows as working in X11 ($language)', async ({ language, ready, rows, macOnly }) => {
    x11WithoutMicrophone();
    await i18next.changeLanguage(language);
    await mount({ settings: { uiLanguage: language }, route: { requestId: 1, target: { kind: 'permissions' }, recoverySessionId: null } });
    const tab = byTestId('permissions-tab');
    expect(tab.textContent).not.toMatch(macOnly);
    // The microphone is the one real check: missing, with its Grant button.
    expect(byTestId('permission-card-microphone').dataset.state).toBe('missing');
    expect((byTestId('permission-grant-microphone') as HTMLButtonElement).disabled).toBe(false);
    for (const [id, label] of Object.entries(rows)) {
      expect(byTestId(`permission-card-${id}`).querySelector('strong')?.textContent).toBe(label);
      expect(byTestId(`permission-granted-${id}`).textContent).toBe(ready);
      // What to do where it does not work.
      expect(byTestId(`permission-card-${id}`).textContent).toContain('Wayland');
    }
  });

  it.each(CASES)('the onboarding names the same rows and tells a Wayland user what to do ($language)', async ({ language, ready, rows, macOnly }) => {
    x11WithoutMicrophone();
    await i18next.changeLanguage(language);
    await mount({ onboardingDone: false, settings: { uiLanguage: language } });
    await press(byTestId('onboarding-continue'));
    const page = byTestId('onboarding-step-permissions');
    expect(page.textContent).not.toMatch(macOnly);
    expect(page.textContent).toContain('X11');
    expect(byTestId('onboarding-permission-microphone').dataset.state).toBe('missing');
    for (const [id, label] of Object.entries(rows)) {
      expect(byTestId(`onboarding-permission-${id}`).querySelector('strong')?.textContent).toBe(label);
      expect(byTestId(`onboarding-ready-${id}`).textContent).toBe(ready);
    }
  });
});
