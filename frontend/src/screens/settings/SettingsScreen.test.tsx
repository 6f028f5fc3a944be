import { act, fireEvent, screen } from '@testing-library/react';
import i18next from 'i18next';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { settingsWindow } from '../../test/settingsWindow';
import type { SettingsTabProps } from './frame';

// A stand-in for the AI tab, which fills the pending provider edits, and a switchable
// onboarding screen: both join the frame the way their own folders will.
const stand = vi.hoisted(() => ({ onboarding: false, missing: null as number | null }));
vi.mock('./tabs', async (importOriginal) => {
  const original = await importOriginal<typeof import('./tabs')>();
  const AiStandIn = ({ providerEdits, route }: SettingsTabProps) => (
    <div data-testid="ai-stand-in" data-provider={route?.providerId ?? ''} data-request={route?.requestId ?? ''}>
      <button type="button" onClick={() => providerEdits.put('p1', { baseUrl: 'x' })}>
        edit provider
      </button>
      <button type="button" onClick={() => providerEdits.setVerifying(true)}>
        verify
      </button>
    </div>
  );
  const AudioStandIn = ({ route }: SettingsTabProps) => <div data-testid="audio-stand-in" data-sub={route?.audioSubTab ?? ''} data-request={route?.requestId ?? ''} />;
  const Onboarding = ({ close }: { close: () => void }) => (
    <button type="button" onClick={close}>
      onboarding close
    </button>
  );
  return {
    ...original,
    TAB_SCREENS: { ...original.TAB_SCREENS, ai: AiStandIn, audio: AudioStandIn },
    TAB_BADGES: { permissions: () => stand.missing },
    get ONBOARDING() {
      return stand.onboarding ? { Screen: Onboarding } : null;
    },
  };
});

const { native: nativeOf, advance, press, byTestId, emit, calls, status, mount, toggle, savedKeys } = settingsWindow();
beforeEach(() => {
  stand.onboarding = false;
  stand.missing = null;
});

describe('edit state and saving', () => {
  it('takes the login item answer over the stored value and never saves it back', async () => {
    await mount({ settings: { launchAtLogin: true }, loginItem: () => false });
    expect(byTestId('general-launchAtLogin').getAttribute('aria-checked')).toBe('false');
    await advance(5000);
    expect(nativeOf().invoked('save_configuration')).toHaveLength(0);
    await emit('config-changed', { settings: { uiLanguage: 'en', recordingHotkey: 'Ctrl+Space', launchAtLogin: true, snapEnabled: false }, scenarios: null, appVersion: '1.55.0' });
    expect(byTestId('general-launchAtLogin').getAttribute('aria-checked')).toBe('false');
    expect(byTestId('general-snapEnabled').getAttribute('aria-checked')).toBe('false');
  });

  it('logs a login item that cannot be read and keeps the stored value', async () => {
    await mount({ settings: { launchAtLogin: true }, loginItem: () => Promise.reject('autostart: no config directory') });
    expect(nativeOf().messages('warn')).toContain('Failed to read launch-at-login state: autostart: no config directory');
    expect(byTestId('general-launchAtLogin').getAttribute('aria-checked')).toBe('true');
  });

  it('saves a switch 1500 ms later, shows saving, saved, then ready', async () => {
    let answer: (v: unknown) => void = () => {};
    await mount({ save: () => new Promise((resolve) => (answer = resolve)) });
    expect(status()).toBe('Ready');
    await toggle('hideFromDock');
    await advance(1498);
    expect(savedKeys()).toEqual([]);
    await advance(1);
    expect(savedKeys()).toEqual([['hideFromDock']]);
    expect(status()).toBe('Saving…');
    await act(async () => {
      answer({ config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(status()).toBe('Saved');
    await advance(1400);
    expect(status()).toBe('Ready');
  });

  it('switches the login item after the save and shows its failure with a retry', async () => {
    await mount();
    nativeOf().operations.set('autostart.enable', () => Promise.reject('autostart: read-only'));
    await toggle('launchAtLogin');
    await advance(1500);
    expect(nativeOf().operationsCalled('autostart.enable')).toHaveLength(1);
    expect(status()).toContain('Settings saved, but Launch at login was not applied: autostart: read-only');
    nativeOf().operations.set('autostart.enable', () => null);
    await press(byTestId('settings-retry-save'));
    expect(savedKeys()).toEqual([['launchAtLogin'], ['launchAtLogin']]);
    expect(status()).toBe('Saved');
  });

  it.each([
    ['as it came', ''],
    ['behind its kind prefix', 'Store error: '],
  ])('shows a rejected save localised (%s) and keeps the keys for the next change', async (_, prefix) => {
    let reject = true;
    await mount({
      save: () =>
        reject
          ? Promise.reject(prefix + JSON.stringify({ code: 'hotkey.toggle_key', params: { action: 'recording', hotkey: 'CapsLock' }, fallback: 'toggle' }))
          : { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } },
    });
    await toggle('snapEnabled');
    await advance(1500);
    expect(status()).toContain('CapsLock is a toggle key');
    expect(status()).not.toContain('{');
    reject = false;
    await toggle('typingDelivery');
    await advance(1500);
    expect(savedKeys()).toEqual([['snapEnabled'], ['snapEnabled', 'typingDelivery']]);
  });

  const CLASH = JSON.stringify({ code: 'hotkey.conflict', params: { hotkey: 'RightOption', firstAction: 'Open voice scenarios', conflictingAction: 'Open selected-text scenarios' }, fallback: "Hotkey 'RightOption' conflicts" });
  it.each([
    ['en', 'refused', 'Settings were not saved: R Alt is assigned to both Open voice scenarios and Open selected-text scenarios. Previous assignments were kept.'],
    ['ru', 'refused', 'Настройки не сохранены: комбинация R Alt назначена действиям «Открыть голосовые сценарии» и «Открыть сценарии для выделенного текста». Прежние назначения сохранены.'],
    ['en', 'reported', 'Settings were not saved: R Alt is assigned to both Open voice scenarios and Open selected-text scenarios. Previous assignments were kept.'],
  ])('names a clash of hotkeys in the title bar by their labels (%s, %s)', async (language, how, expected) => {
    await i18next.changeLanguage(language);
    await mount({
      settings: { uiLanguage: language },
      save: () => (how === 'refused' ? Promise.reject(CLASH) : { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [CLASH] } }),
    });
    await toggle('snapEnabled');
    await advance(1500);
    const bar = byTestId('settings-status');
    expect(bar.textContent).toContain(expected);
    expect(bar.textContent).not.toContain('RightOption');
  });

  it('names the window with its own title, and the style sets the native corners', async () => {
    await mount({ settings: { themeStyle: 'brut' } });
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Parlix Settings');
    expect(nativeOf().invoked('round_window_corners').map((p) => p.payload)).toContainEqual({ radius: 0 });
    expect(document.documentElement.hasAttribute('data-native-shadow')).toBe(true);
  });

  it('never lets the web view open a file dropped on the window', async () => {
    await mount();
    for (const type of ['dragover', 'drop']) {
      const event = new Event(type, { bubbles: true, cancelable: true });
      document.body.dispatchEvent(event);
      expect(event.defaultPrevented, type).toBe(true);
    }
  });
});

describe('sidebar', () => {
  it.each<[number | null, string, string | null]>([
    [2, '2', 'kt-tab-badge-danger'],
    [0, '✓', 'kt-tab-badge-ok'],
    [null, '', null],
  ])('shows %s missing permissions on the permissions item', async (missing, text, kind) => {
    stand.missing = missing;
    await mount();
    const badge = byTestId('settings-tab-permissions').querySelector('.kt-tab-badge');
    expect(badge?.textContent ?? '').toBe(text);
    expect(kind ? badge?.classList.contains(kind) : badge).toBe(kind ? true : null);
    expect(byTestId('settings-tab-updates').querySelector('.kt-tab-badge')).toBeNull();
  });
});

describe('routes', () => {
  it('applies the stored route when the content is built', async () => {
    await mount({ route: { requestId: 11, target: { kind: 'audioInput' }, recoverySessionId: null } });
    expect(byTestId('settings-pane').dataset.tab).toBe('audio');
    expect(byTestId('audio-stand-in').dataset).toMatchObject({ sub: 'input', request: '11' });
  });

  it('follows route events, consuming the stored copy, and a new request id switches again', async () => {
    await mount();
    await emit('settings-route', { requestId: 1, target: { kind: 'sttModel' }, recoverySessionId: null });
    expect(byTestId('audio-stand-in').dataset).toMatchObject({ sub: 'model', request: '1' });
    expect(nativeOf().invoked('take_settings_route')).toHaveLength(2);
    await press(byTestId('settings-tab-general'));
    await emit('settings-route', { requestId: 2, target: { kind: 'sttModel' }, recoverySessionId: null });
    expect(byTestId('audio-stand-in').dataset).toMatchObject({ sub: 'model', request: '2' });
    await emit('settings-route', { requestId: 3, target: { kind: 'provider', providerId: 'openai' }, recoverySessionId: null });
    expect(byTestId('ai-stand-in').dataset).toMatchObject({ provider: 'openai', request: '3' });
    await emit('settings-route', { requestId: 4, target: { kind: 'permissions' }, recoverySessionId: null });
    expect(byTestId('settings-pane').dataset.tab).toBe('permissions');
    expect(byTestId('settings-pane').querySelector('h2')?.textContent).toBe('Permissions');
    expect(byTestId('settings-tab-permissions').getAttribute('aria-current')).toBe('page');
  });

  it('leaves a tab opened from the sidebar without the route, which reaches only the tab it opened', async () => {
    await mount({ route: { requestId: 7, target: { kind: 'provider', providerId: 'p1' }, recoverySessionId: 42 } });
    expect(byTestId('ai-stand-in').dataset).toMatchObject({ provider: 'p1', request: '7' });
    await press(byTestId('settings-tab-general'));
    await press(byTestId('settings-tab-ai'));
    expect(byTestId('ai-stand-in').dataset).toMatchObject({ provider: '', request: '' });
    await press(byTestId('settings-tab-audio'));
    expect(byTestId('audio-stand-in').dataset).toMatchObject({ sub: '', request: '' });
    // The recovery the route carried is still pending.
    expect(screen.queryByTestId('settings-recovery')).not.toBeNull();
  });
});

describe('recovery banner', () => {
  const recovery = { requestId: 5, target: { kind: 'sttModel' }, recoverySessionId: 42 };

  it('resumes after saving a pending change, and hides', async () => {
    await mount({ route: recovery });
    await press(byTestId('settings-tab-general'));
    await toggle('snapEnabled');
    await press(byTestId('settings-recovery-resume'));
    expect(calls().filter((c) => c === 'save_configuration' || c === 'resume_flow_recovery')).toEqual(['save_configuration', 'resume_flow_recovery']);
    expect(nativeOf().invoked('resume_flow_recovery')[0]!.payload).toEqual({ sessionId: 42 });
    expect(screen.queryByTestId('settings-recovery')).toBeNull();
  });

  it('does not resume while the pending change cannot be saved', async () => {
    await mount({ route: recovery, save: () => Promise.reject('Store error: disk full') });
    await press(byTestId('settings-tab-general'));
    await toggle('snapEnabled');
    await press(byTestId('settings-recovery-resume'));
    expect(nativeOf().invoked('resume_flow_recovery')).toHaveLength(0);
    expect(byTestId('settings-recovery')).toBeTruthy();
  });

  it('discards, and logs a failure', async () => {
    await mount({ route: recovery });
    nativeOf().commands.set('discard_flow_recovery', () => Promise.reject('Flow session is no longer active'));
    await press(byTestId('settings-recovery-discard'));
    expect(nativeOf().invoked('discard_flow_recovery')[0]!.payload).toEqual({ sessionId: 42 });
    expect(nativeOf().messages('warn')).toContain('discard_flow_recovery failed: Flow session is no longer active');
    expect(screen.queryByTestId('settings-recovery')).toBeNull();
  });

  it('asks first when provider edits are unsaved; the forced resume discards them after the call', async () => {
    await mount({ route: { ...recovery, target: { kind: 'provider', providerId: 'p1' } } });
    await press(screen.getByText('edit provider'));
    await press(byTestId('settings-recovery-resume'));
    expect(nativeOf().invoked('resume_flow_recovery')).toHaveLength(0);
    await press(screen.getByRole('button', { name: 'Discard and close' }));
    expect(nativeOf().invoked('resume_flow_recovery')).toHaveLength(1);
    expect(status()).toBe('Ready');
  });
});

describe('closing', () => {
  it('flushes a pending change, then calls close_settings', async () => {
    await mount();
    await toggle('snapEnabled');
    await press(screen.getByRole('button', { name: 'Close' }));
    expect(calls().filter((c) => c === 'save_configuration' || c === 'close_settings')).toEqual(['save_configuration', 'close_settings']);
  });

  it('stays open when the flush fails', async () => {
    await mount({ save: () => Promise.reject('Store error: disk full') });
    await toggle('snapEnabled');
    await press(screen.getByRole('button', { name: 'Close' }));
    expect(nativeOf().invoked('close_settings')).toHaveLength(0);
    expect(status()).toBe('Store error: disk full');
  });

  it.each([
    ['Ctrl+W', () => fireEvent.keyDown(window, { key: 'w', code: 'KeyW', ctrlKey: true })],
    ['Ctrl+W on another layout', () => fireEvent.keyDown(window, { key: 'ц', code: 'KeyW', ctrlKey: true })],
    ['the shell asking to close', () => nativeOf().emit('close-requested', null)],
  ])('runs the same sequence for %s', async (_name, trigger) => {
    await mount({ route: { requestId: 1, target: { kind: 'permissions' }, recoverySessionId: 9 } });
    await act(async () => {
      trigger();
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(calls().filter((c) => c === 'discard_flow_recovery' || c === 'close_settings')).toEqual(['discard_flow_recovery', 'close_settings']);
  });

  // The shell sends the close request to the page whenever it holds a listener for it, also
  // while a reopened window builds its content anew and that content's own subscriptions are
  // still on their way to the shell. Hidden, then shown: the new content must take the request.
  it.each([
    ['while the reopened content subscribes', 'after-render'],
    ['before the reopened content is built', 'before-render'],
  ])('runs the sequence for a close request %s', async (_name, when) => {
    await mount();
    const held: (() => void)[] = [];
    const listen = nativeOf().operations.get('event.listen')!;
    nativeOf().operations.set('event.listen', (args) => new Promise((resolve) => held.push(() => resolve(listen(args)))));
    await act(async () => {
      nativeOf().emit('settings-visibility', false);
      nativeOf().emit('settings-visibility', true);
      if (when === 'before-render') nativeOf().emit('close-requested', null);
      await vi.advanceTimersByTimeAsync(1);
    });
    // The content has been built anew; its subscriptions wait for the shell's answer.
    if (when === 'after-render') await emit('close-requested', null);
    expect(byTestId('settings-pane')).toBeTruthy();
    await act(async () => {
      for (const release of held.splice(0)) release();
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(nativeOf().invoked('close_settings')).toHaveLength(1);
  });

  it('drops a close request that no content took before the window was hidden', async () => {
    await mount();
    await emit('settings-visibility', false);
    await emit('close-requested', null);
    await emit('settings-visibility', false);
    await emit('settings-visibility', true);
    expect(byTestId('settings-pane')).toBeTruthy();
    expect(nativeOf().invoked('close_settings')).toHaveLength(0);
  });

  it('logs a failing close_settings', async () => {
    await mount();
    nativeOf().commands.set('close_settings', () => Promise.reject('Не удалось скрыть окно настроек: gone'));
    await press(screen.getByRole('button', { name: 'Close' }));
    expect(nativeOf().messages('error')).toContain('close_settings failed: Не удалось скрыть окно настроек: gone');
  });

  it('asks about unsaved provider edits; Escape keeps editing at the first unsaved provider', async () => {
    await mount();
    await press(byTestId('settings-tab-ai'));
    await press(screen.getByText('edit provider'));
    expect(status()).toBe('LLM connection is not verified or saved');
    await press(byTestId('settings-tab-general'));
    await press(screen.getByRole('button', { name: 'Close' }));
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain('Connection changes are saved only after a successful check.');
    expect(document.activeElement?.textContent).toBe('Keep editing');
    await act(async () => {
      fireEvent.keyDown(dialog, { key: 'Escape' });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(byTestId('ai-stand-in').dataset.provider).toBe('p1');
    expect(nativeOf().invoked('close_settings')).toHaveLength(0);
  });

  it('keeps its keys when a press on the cover took the focus out of it', async () => {
    await mount();
    await press(byTestId('settings-tab-ai'));
    await press(screen.getByText('edit provider'));
    await press(screen.getByRole('button', { name: 'Close' }));
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'Tab', shiftKey: true });
    expect(document.activeElement?.textContent).toBe('Discard and close');
    (document.activeElement as HTMLElement).blur();
    await act(async () => {
      fireEvent.keyDown(document.body, { key: 'Escape' });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(byTestId('ai-stand-in').dataset.provider).toBe('p1');
  });

  it('disables discard while a verification runs and keeps the focus on the enabled buttons', async () => {
    await mount();
    await press(byTestId('settings-tab-ai'));
    await press(screen.getByText('edit provider'));
    await press(screen.getByText('verify'));
    await press(screen.getByRole('button', { name: 'Close' }));
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.textContent).toContain('The connection check is still running.');
    const discard = screen.getByRole('button', { name: 'Discard and close' }) as HTMLButtonElement;
    expect(discard.disabled).toBe(true);
    fireEvent.keyDown(dialog, { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('Keep editing');
    await press(screen.getByRole('button', { name: 'Keep editing' }));
    await press(screen.getByRole('button', { name: 'Close' }));
    expect(nativeOf().invoked('close_settings')).toHaveLength(0);
  });

  it('closes forced from the dialog and then drops the edits', async () => {
    await mount();
    await press(byTestId('settings-tab-ai'));
    await press(screen.getByText('edit provider'));
    await press(screen.getByRole('button', { name: 'Close' }));
    fireEvent.keyDown(screen.getByRole('alertdialog'), { key: 'Tab' });
    expect(document.activeElement?.textContent).toBe('Discard and close');
    await press(screen.getByRole('button', { name: 'Discard and close' }));
    expect(nativeOf().invoked('close_settings')).toHaveLength(1);
    expect(status()).toBe('Ready');
  });
});

describe('visibility', () => {
  it('builds the content only while visible; a hide saves a pending change, a show starts afresh', async () => {
    await mount();
    await press(byTestId('settings-tab-updates'));
    await press(byTestId('settings-tab-general'));
    await toggle('snapEnabled');
    await emit('settings-visibility', false);
    expect(screen.queryByTestId('settings-pane')).toBeNull();
    expect(savedKeys()).toEqual([['snapEnabled']]);
    await advance(5000);
    expect(savedKeys()).toHaveLength(1);
    await press(screen.getByRole('main'));
    await emit('settings-visibility', true);
    expect(byTestId('settings-pane').dataset.tab).toBe('general');
    expect(nativeOf().invoked('is_onboarding_done_cmd')).toHaveLength(2);
    expect(nativeOf().invoked('take_settings_route')).toHaveLength(2);
  });

  it('ignores the late answer of the first query once an event has come', async () => {
    let answer: (v: unknown) => void = () => {};
    nativeOf().operations.set('window.is_visible', () => new Promise((resolve) => (answer = resolve)));
    await mount();
    await emit('settings-visibility', true);
    await act(async () => {
      answer(false);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(byTestId('settings-pane')).toBeTruthy();
  });

  it('hides the content when the first query says the window is hidden', async () => {
    nativeOf().operations.set('window.is_visible', () => false);
    await mount();
    expect(screen.queryByTestId('settings-pane')).toBeNull();
  });
});

describe('onboarding', () => {
  it('shows the tabs on a fresh install until an onboarding screen joins the frame', async () => {
    await mount({ onboardingDone: false });
    expect(byTestId('settings-pane')).toBeTruthy();
    await toggle('snapEnabled');
    await advance(1500);
    expect(savedKeys()).toEqual([['snapEnabled']]);
  });

  it('shows the onboarding screen in place of the tabs, without the status, until it completes', async () => {
    stand.onboarding = true;
    await mount({ onboardingDone: false });
    expect(screen.queryByTestId('settings-pane')).toBeNull();
    expect(screen.queryByTestId('settings-status')).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Welcome to Parlix');
    await press(screen.getByText('onboarding close'));
    expect(nativeOf().invoked('close_settings')).toHaveLength(1);
    await emit('onboarding-completed', null);
    expect(byTestId('settings-pane').dataset.tab).toBe('general');
    expect(status()).toBe('Ready');
  });

  it('shows an empty body until the query answers, and counts a failed query as done', async () => {
    let answer: (v: unknown) => void = () => {};
    await mount({ onboardingDone: undefined });
    nativeOf().commands.set('is_onboarding_done_cmd', () => new Promise((_resolve, reject) => (answer = reject)));
    await emit('settings-visibility', false);
    await emit('settings-visibility', true);
    expect(screen.queryByTestId('settings-pane')).toBeNull();
    expect(screen.queryByTestId('settings-status')).toBeNull();
    await act(async () => {
      answer('Command is_onboarding_done_cmd not found');
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(byTestId('settings-pane').dataset.tab).toBe('general');
  });
});
