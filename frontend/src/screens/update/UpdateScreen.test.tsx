import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { initTranslations } from '../../i18n';
import { installBridge, type NativeSide } from '../../test/mockBridge';
import { ConfigProvider } from '../../shell/config';
import { UpdateCheckProvider } from './updateCheck';
import { UpdateScreen } from './UpdateScreen';

let native: NativeSide;
let visibility: DocumentVisibilityState = 'visible';
beforeAll(async () => {
  native = installBridge('update');
  await initTranslations('en');
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
});
beforeEach(() => {
  native.reset();
  visibility = 'visible';
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
});
afterEach(() => {
  vi.useRealTimers();
});

const offer = (version: string, body = '') => ({ currentVersion: '1.5.0', version, date: null, body });
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const click = (name: string) =>
  act(async () => {
    screen.getByRole('button', { name }).click();
    await vi.advanceTimersByTimeAsync(1);
  });
const text = () => document.querySelector('[data-screen="update"]')?.textContent ?? '';

async function mount(settings: Record<string, unknown> = {}, check: () => unknown = () => offer('1.6.0')) {
  native.commands.set('get_configuration_snapshot', () => ({ settings: { uiLanguage: 'en', ...settings }, scenarios: [], appVersion: '1.5.0' }));
  native.commands.set('check_for_app_update', check);
  native.commands.set('get_update_changelog', () => []);
  native.commands.set('round_window_corners', () => null);
  native.operations.set('window.hide', () => null);
  render(
    <ConfigProvider>
      <UpdateCheckProvider>
        <UpdateScreen />
      </UpdateCheckProvider>
    </ConfigProvider>,
  );
  await advance(1);
}

describe('loading', () => {
  it('does not ask the feed at start while automatic checks are off, only when asked', async () => {
    await mount({ autoUpdateCheckEnabled: false });
    expect(native.invoked('check_for_app_update')).toHaveLength(0);
    expect(text()).toContain('No pending update.');
    await act(async () => {
      native.emit('update-refresh-requested', null);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.invoked('check_for_app_update')).toHaveLength(1);
    expect(text()).toContain('Version 1.6.0 is available');
    expect(native.invoked('round_window_corners')[0]!.payload).toEqual({ radius: 0 });
    expect(document.documentElement.hasAttribute('data-native-shadow')).toBe(true);
  });

  it('retries an unreachable feed every 2500 ms only while the window is shown', async () => {
    await mount({}, () => Promise.reject('update endpoint: unreachable'));
    expect(text()).toContain('Could not load release notes: source unavailable.');
    await advance(2500);
    expect(native.invoked('check_for_app_update')).toHaveLength(2);
    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(25000);
    expect(native.invoked('check_for_app_update')).toHaveLength(2);
    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(2500);
    expect(native.invoked('check_for_app_update')).toHaveLength(3);
    await click('Retry');
    expect(native.invoked('check_for_app_update')).toHaveLength(4);
  });

  it('shows the releases between the installed and the offered version, newest first, with a badge', async () => {
    await mount();
    native.commands.set('get_update_changelog', () => ['1.5.0', '1.5.1', '1.6.0', '1.6.1'].map((version) => ({ version, date: version === '1.6.0' ? '2026-02-01' : null, notes: `Notes of **${version}**` })));
    await act(async () => {
      native.emit('update-refresh-requested', null);
      await vi.advanceTimersByTimeAsync(1);
    });
    const summaries = Array.from(document.querySelectorAll('summary')).map((s) => s.textContent);
    expect(summaries).toEqual(['v1.6.0 — 2026-02-01', 'v1.5.1']);
    expect(text()).toContain('2 releases');
    expect(Array.from(document.querySelectorAll('details')).map((d) => d.open)).toEqual([true, false]);
    await click('Expand all');
    expect(Array.from(document.querySelectorAll('details')).map((d) => d.open)).toEqual([true, true]);
    await click('Collapse all');
    expect(Array.from(document.querySelectorAll('details')).map((d) => d.open)).toEqual([false, false]);
  });

  it('logs a failed changelog and keeps the notes of the offer, which stay text and open links outside', async () => {
    native.operations.set('opener.open_url', () => null);
    await mount({}, () => offer('1.6.0', '<script>window.__pwned = 1</script> [site](https://example.com/a) [bad](javascript:alert(1))'));
    native.commands.set('get_update_changelog', () => Promise.reject('changelog response: 404'));
    await act(async () => {
      native.emit('update-refresh-requested', null);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.messages('error')).toContain('updater: failed to fetch changelog: changelog response: 404');
    expect(document.querySelector('.kt-markdown script')).toBeNull();
    expect(text()).toContain('<script>window.__pwned = 1</script>');
    expect(document.querySelectorAll('.kt-markdown a')).toHaveLength(1);
    await act(async () => {
      (document.querySelector('.kt-markdown a') as HTMLAnchorElement).click();
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.operationsCalled('opener.open_url').map((p) => p.args)).toEqual([{ url: 'https://example.com/a' }]);
    expect(window.location.href).not.toContain('example.com');
  });
});

describe('installing', () => {
  function installWith(progress: unknown[], relaunch: () => unknown) {
    native.commands.set('install_app_update', (args) => {
      const id = Number(String((args as { onProgress: string }).onProgress).split(':')[1]);
      progress.forEach((p, i) => native.channel(id, i, p));
      return new Promise((resolve) => setTimeout(() => resolve(null), 100));
    });
    native.commands.set('relaunch_after_update', relaunch);
  }

  it('installs the newer version when the feed drifted, shows the progress and waits for a restart when the relaunch answers false', async () => {
    let version = '1.6.0';
    await mount({}, () => offer(version));
    version = '1.6.1';
    installWith([{ phase: 'starting', downloadedBytes: 0, contentLength: null }, { phase: 'downloading', downloadedBytes: 512, contentLength: null }], () => false);
    await click('Update');
    expect(text()).toContain('Downloading update…');
    expect(text()).not.toContain('%');
    expect(native.invoked('install_app_update')[0]!.payload).toMatchObject({ expectedVersion: '1.6.1' });
    expect(native.messages('info')).toEqual(['updater: version drifted 1.6.0 → 1.6.1, installing newer', 'updater: start install 1.5.0 → 1.6.1']);
    await advance(100);
    expect(native.messages('info')).toContain('updater: download+install finished, requesting detached relaunch');
    expect(text()).toContain('The update is installed. Restart Parlix when you are done.');
    expect(screen.queryByRole('button', { name: 'Skip This Version' })).toBeNull();
    native.commands.set('relaunch_after_update', () => Promise.reject('quit refused'));
    await click('Restart now');
    expect(native.invoked('relaunch_after_update')).toHaveLength(2);
    expect(native.messages('error')).toEqual(['updater: relaunch_after_update threw: quit refused']);
    expect(text()).toContain('quit refused');
    expect(screen.getByRole('button', { name: 'Restart now' })).toBeTruthy();
  });

  it('sends the user to the package manager when the program belongs to a package, and shows other failures as they came', async () => {
    await mount();
    const managed = JSON.stringify({ code: 'update.package_managed', fallback: 'installed by the package manager' });
    native.commands.set('install_app_update', () => Promise.reject(managed));
    await click('Update');
    expect(text()).toContain("Parlix was installed by the system's package manager and is updated through it");
    expect(text()).not.toContain('update.package_managed');
    expect(screen.getByRole('button', { name: 'Update' })).toBeTruthy();
    native.commands.set('install_app_update', () => Promise.reject('update install: program folder swap: Permission denied'));
    await click('Update');
    expect(text()).toContain('update install: program folder swap: Permission denied');
  });

  it('shows the download share when the length is known', async () => {
    await mount();
    installWith([{ phase: 'starting', downloadedBytes: 0, contentLength: null }, { phase: 'downloading', downloadedBytes: 256, contentLength: 1024 }], () => false);
    await click('Update');
    expect(text()).toContain('Downloading update… 25%');
  });

  it('an install failure returns to idle with its text and usable buttons', async () => {
    await mount();
    native.commands.set('install_app_update', () => Promise.reject('update install: `Download request failed with status: 404 Not Found`'));
    await click('Update');
    expect(text()).toContain('update install: `Download request failed with status: 404 Not Found`');
    for (const name of ['Skip This Version', 'Later', 'Update']) expect((screen.getByRole('button', { name }) as HTMLButtonElement).disabled).toBe(false);
    expect(native.invoked('relaunch_after_update')).toHaveLength(0);
  });

  it('an offer withdrawn before the install closes the flow', async () => {
    let current: unknown = offer('1.6.0');
    await mount({}, () => current);
    current = null;
    await click('Update');
    expect(native.messages('info')).toEqual(['updater: re-check returned no update (previously offering 1.6.0); closing flow']);
    expect(text()).toContain('No pending update.');
    expect(native.invoked('install_app_update')).toHaveLength(0);
  });
});

describe('closing', () => {
  it('close, Later and Skip hide the window instead of closing it', async () => {
    native.commands.set('save_configuration', (args) => ({ config: (args as { payload: unknown }).payload, hotkeyReport: {} }));
    await mount();
    await click('Close');
    await click('Later');
    await click('Skip This Version');
    expect(native.operationsCalled('window.close')).toHaveLength(0);
    expect(native.operationsCalled('window.hide').map((p) => p.args)).toEqual([{ label: 'update' }, { label: 'update' }, { label: 'update' }]);
  });
});
