import { act, fireEvent, screen } from '@testing-library/react';
import i18next from 'i18next';
import { describe, expect, it, vi } from 'vitest';
import { CLEAN_RESULT, settingsWindow } from '../../../test/settingsWindow';
import { page } from './reset';

const { native: nativeOf, advance, press, byTestId, emit, calls, mount, toggle, savedKeys, savedPayloads } = settingsWindow();
const advanced = () => press(screen.getByRole('tab', { name: 'Advanced' }));
const field = (member: string) => byTestId(`general-timeout-${member}`) as HTMLInputElement;
const type = async (input: HTMLInputElement, text: string) => {
  await act(async () => {
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: text } });
    await vi.advanceTimersByTimeAsync(1);
  });
};
const leave = async (input: HTMLInputElement) => {
  await act(async () => {
    fireEvent.blur(input);
    await vi.advanceTimersByTimeAsync(1);
  });
};

describe('basic sub-tab', () => {
  it('saves each switch under its own key, and the appearance choices', async () => {
    await mount();
    for (const name of ['launchAtLogin', 'hideFromDock', 'snapEnabled', 'typingDelivery']) await toggle(name);
    await press(screen.getByRole('button', { name: 'Dark' }));
    await press(screen.getByRole('button', { name: 'Teal' }));
    await press(screen.getByRole('button', { name: 'Gloss' }));
    await advance(1500);
    expect(savedKeys()).toEqual([['launchAtLogin', 'hideFromDock', 'snapEnabled', 'typingDelivery', 'appearance', 'accentColor', 'themeStyle']]);
    expect(savedPayloads()[0]!.settings).toMatchObject({ launchAtLogin: true, hideFromDock: true, appearance: 'dark', accentColor: 'teal', themeStyle: 'gloss' });
    expect(document.documentElement.dataset).toMatchObject({ theme: 'gloss', themeMode: 'dark', accent: 'teal' });
    expect(screen.getByRole('button', { name: 'Teal' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('switches the interface language at once; "auto" takes the system locale', async () => {
    await mount();
    nativeOf().commands.set('get_os_locale', () => 'ru');
    await act(async () => {
      fireEvent.change(screen.getByRole('combobox', { name: 'Language' }), { target: { value: 'auto' } });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(i18next.language).toBe('ru');
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe('Общие');
    await act(async () => {
      fireEvent.change(screen.getByRole('combobox', { name: 'Язык' }), { target: { value: 'en' } });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(i18next.language).toBe('en');
    await advance(1500);
    expect(savedPayloads()[0]!.settings.uiLanguage).toBe('en');
  });

  it('shows an empty stored language as auto', async () => {
    await mount({ settings: { uiLanguage: '' } });
    expect((screen.getByRole('combobox', { name: 'Language' }) as HTMLSelectElement).value).toBe('auto');
  });

  it('shows one notice per restored settings section', async () => {
    await mount({ health: { settingsRecovery: [{ reason: 'corrupted', source: 'settings' }, { reason: 'unreadable', source: 'scenarios' }] } });
    expect(screen.getAllByTestId('general-recovery-notice').map((n) => n.textContent)).toEqual([
      'Some settings could not be read and were reset — Section "settings" was restored from a backup',
      'Some settings could not be read and were reset — Section "scenarios" was restored from a backup',
    ]);
  });

  it('starts at the basic sub-tab each time the tab is opened', async () => {
    await mount();
    await advanced();
    await press(byTestId('settings-tab-updates'));
    await press(byTestId('settings-tab-general'));
    expect(screen.getByRole('tab', { name: 'Basic' }).getAttribute('aria-selected')).toBe('true');
  });
});

describe('time-out fields', () => {
  it('takes a typed value only when it is an integer in range, and clamps it on leaving', async () => {
    await mount();
    await advanced();
    await type(field('llmConnectSecs'), '0');
    expect(field('llmConnectSecs').value).toBe('0');
    await advance(3000);
    expect(savedKeys()).toEqual([]);
    await leave(field('llmConnectSecs'));
    expect(field('llmConnectSecs').value).toBe('1');
    await type(field('downloadReadSecs'), '700');
    await act(async () => {
      fireEvent.keyDown(field('downloadReadSecs'), { key: 'Enter' });
      await vi.advanceTimersByTimeAsync(1);
    });
    await leave(field('downloadReadSecs'));
    expect(field('downloadReadSecs').value).toBe('600');
    await advance(1500);
    expect(savedKeys()).toEqual([['networkTimeouts']]);
    expect(savedPayloads()[0]!.settings.networkTimeouts).toEqual({ llmConnectSecs: 1, providerCheckSecs: 15, downloadConnectSecs: 10, downloadReadSecs: 600 });
  });

  it('drops text that is no number and shows the stored value again', async () => {
    await mount();
    await advanced();
    await type(field('providerCheckSecs'), '4');
    await type(field('providerCheckSecs'), '45');
    await type(field('providerCheckSecs'), 'x');
    await leave(field('providerCheckSecs'));
    expect(field('providerCheckSecs').value).toBe('45');
    await advance(1500);
    expect(savedPayloads()[0]!.settings.networkTimeouts).toMatchObject({ providerCheckSecs: 45 });
  });
});

describe('logs', () => {
  it('stores the log level and opens the folder, logging a failure', async () => {
    await mount();
    await advanced();
    await press(screen.getByRole('button', { name: 'Trace' }));
    nativeOf().commands.set('open_logs_folder', () => Promise.reject('IO: xdg-open missing'));
    await press(byTestId('general-open-logs'));
    expect(nativeOf().messages('error')).toContain('Failed to open logs folder: IO: xdg-open missing');
    await advance(1500);
    expect(savedPayloads()[0]!.settings.logLevel).toBe('trace');
  });
});

describe('factory reset', () => {
  const button = () => byTestId('general-reset') as HTMLButtonElement;

  it('arms on the first press and disarms when the focus leaves', async () => {
    await mount();
    await advanced();
    expect(button().textContent).toBe('Reset…');
    await press(button());
    expect(button().textContent).toBe('Confirm Reset');
    expect(button().dataset.pending).toBe('true');
    await act(async () => {
      fireEvent.blur(button());
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(button().textContent).toBe('Reset…');
    expect(nativeOf().invoked('reset_all_settings')).toHaveLength(0);
  });

  it('on the second press disables the login item, resets and reloads, and writes no save after it', async () => {
    const reload = vi.spyOn(page, 'reload').mockImplementation(() => {});
    let finish: (v: unknown) => void = () => {};
    await mount();
    nativeOf().commands.set('reset_all_settings', () => new Promise((resolve) => (finish = resolve)));
    // A change is still waiting for its automatic save when the user resets.
    await toggle('snapEnabled');
    await advanced();
    await press(button());
    await press(button());
    expect(nativeOf().operationsCalled('autostart.disable')).toHaveLength(1);
    expect(nativeOf().invoked('reset_all_settings')).toHaveLength(1);
    // Neither the pending automatic save nor the save on hiding may write the old settings back.
    await advance(5000);
    await emit('settings-visibility', false);
    await advance(5000);
    await act(async () => {
      finish(null);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(nativeOf().invoked('save_configuration')).toHaveLength(0);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('waits for a save already sent before it resets', async () => {
    const reload = vi.spyOn(page, 'reload').mockImplementation(() => {});
    let answer: (v: unknown) => void = () => {};
    await mount({ save: () => new Promise((resolve) => (answer = resolve)) });
    nativeOf().commands.set('reset_all_settings', () => null);
    await toggle('snapEnabled');
    await advance(1500);
    await advanced();
    await press(button());
    await press(button());
    expect(nativeOf().invoked('reset_all_settings')).toHaveLength(0);
    await act(async () => {
      answer(CLEAN_RESULT);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(calls().filter((c) => c === 'save_configuration' || c === 'reset_all_settings')).toEqual(['save_configuration', 'reset_all_settings']);
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('saves a change that was waiting when the reset failed', async () => {
    await mount();
    nativeOf().commands.set('reset_all_settings', () => Promise.reject('Store error: locked'));
    await toggle('snapEnabled');
    await advanced();
    await press(button());
    await press(button());
    expect(nativeOf().invoked('reset_all_settings')).toHaveLength(1);
    expect(savedKeys()).toEqual([]);
    await advance(1500);
    expect(savedKeys()).toEqual([['snapEnabled']]);
  });

  it('logs a failed reset, disarms, and saves again afterwards', async () => {
    await mount();
    nativeOf().commands.set('reset_all_settings', () => Promise.reject('Store error: locked'));
    await advanced();
    await press(button());
    await press(button());
    expect(nativeOf().messages('error')).toContain('Failed to reset settings: Store error: locked');
    expect(button().textContent).toBe('Reset…');
    await press(screen.getByRole('button', { name: 'Debug' }));
    await advance(1500);
    expect(savedKeys()).toEqual([['logLevel']]);
  });
});
