import { act, render, screen, waitFor } from '@testing-library/react';
import i18next from 'i18next';
import { beforeAll, describe, expect, it } from 'vitest';
import { initTranslations } from '../i18n';
import { installBridge, type NativeSide } from '../test/mockBridge';
import { App } from './App';
import { applyLanguage } from './language';

let native: NativeSide;
beforeAll(async () => {
  native = installBridge('settings');
  await initTranslations('en');
});

describe('window start', () => {
  it('titles the window at start and again when the settings window switches its language', async () => {
    native.commands.set('get_configuration_snapshot', () => ({ settings: { uiLanguage: 'en' }, scenarios: [], appVersion: '1.55.0' }));
    native.commands.set('get_os_locale', () => 'ru');
    render(<App screen="settings" />);
    await waitFor(() => expect(document.title).toBe('Parlix Settings'));
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Parlix Settings');
    // The prewarm asked for the three speech-model lists; they are refused here and logged.
    await waitFor(() => expect(native.messages('warn').some((m) => m.startsWith('[models] failed to prewarm STT models: '))).toBe(true));
    await act(async () => {
      expect(await applyLanguage('auto')).toBe('ru');
    });
    expect(i18next.language).toBe('ru');
    await waitFor(() => expect(document.title).toBe('Настройки Parlix'));
    const titles = native.operationsCalled('window.set_title').map((p) => p.args?.title);
    expect(titles).toEqual(['Parlix Settings', 'Настройки Parlix']);
    // The settings window's own texts follow at once.
    await waitFor(() => expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Настройки Parlix'));
  });

  it('closes the settings window through its command', async () => {
    native.commands.set('close_settings', () => null);
    render(<App screen="settings" />);
    await act(async () => {
      screen.getAllByRole('button', { name: 'Close' })[0]!.click();
    });
    await waitFor(() => expect(native.invoked('close_settings')).toHaveLength(1));
    expect(native.operationsCalled('window.close')).toHaveLength(0);
  });
});
