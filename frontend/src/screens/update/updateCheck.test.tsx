import { act, render } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { initTranslations } from '../../i18n';
import { installBridge, type NativeSide } from '../../test/mockBridge';
import { ConfigProvider } from '../../shell/config';
import { UpdateCheckProvider, useUpdateCheck, type UpdateCheckState } from './updateCheck';
import { isCheckDue, releasesOf } from './updateRecords';

let native: NativeSide;
beforeAll(async () => {
  native = installBridge('main');
  await initTranslations('en');
});
beforeEach(() => {
  native.reset();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date', 'performance'] });
  vi.setSystemTime(new Date('2026-03-01T12:00:00Z'));
});
afterEach(() => {
  vi.useRealTimers();
});

const NOW = Date.parse('2026-03-01T12:00:00Z');
const offer = (version: string) => ({ currentVersion: '1.5.0', version, date: null, body: '' });
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

let state: UpdateCheckState;
function Probe() {
  state = useUpdateCheck();
  return null;
}

async function mount(settings: Record<string, unknown>, { update = null as unknown, phase = 'idle', appVersion = '1.5.0' } = {}) {
  const snapshot = { settings: { uiLanguage: 'en', ...settings }, scenarios: [], appVersion };
  native.commands.set('get_configuration_snapshot', () => snapshot);
  native.commands.set('save_configuration', (args) => ({ config: (args as { payload: unknown }).payload, hotkeyReport: {} }));
  native.commands.set('check_for_app_update', typeof update === 'function' ? (update as () => unknown) : () => update);
  native.commands.set('get_flow_view', () => ({ phase }));
  native.commands.set('open_update_window', () => null);
  native.operations.set('window.get_all_windows', () => ['main', 'settings', 'update']);
  native.operations.set('event.emit_to', () => null);
  native.operations.set('window.center', () => null);
  native.operations.set('window.hide', () => null);
  render(
    <ConfigProvider>
      <UpdateCheckProvider>
        <Probe />
      </UpdateCheckProvider>
    </ConfigProvider>,
  );
  await advance(1);
}

const saved = () => native.invoked('save_configuration').map((p) => (p.payload as { payload: { dirtySettingsKeys: string[]; settings: Record<string, unknown> } }).payload);

describe('when a check is due', () => {
  it.each<[string, Record<string, unknown>, boolean]>([
    ['never checked', { autoUpdateCheckEnabled: true, autoUpdateCheckIntervalSecs: 10800, lastUpdateCheckAt: null }, true],
    ['an unreadable last check', { autoUpdateCheckEnabled: true, autoUpdateCheckIntervalSecs: 10800, lastUpdateCheckAt: 'yesterday' }, true],
    ['switched off', { autoUpdateCheckEnabled: false, autoUpdateCheckIntervalSecs: 10800, lastUpdateCheckAt: null }, false],
    ['60 s counts as 900 s: 899 s ago', { autoUpdateCheckEnabled: true, autoUpdateCheckIntervalSecs: 60, lastUpdateCheckAt: new Date(NOW - 899000).toISOString() }, false],
    ['60 s counts as 900 s: 900 s ago', { autoUpdateCheckEnabled: true, autoUpdateCheckIntervalSecs: 60, lastUpdateCheckAt: new Date(NOW - 900000).toISOString() }, true],
    ['3 h interval, 2 h ago', { autoUpdateCheckEnabled: true, autoUpdateCheckIntervalSecs: 10800, lastUpdateCheckAt: new Date(NOW - 7200000).toISOString() }, false],
  ])('%s', (_name, settings, due) => {
    expect(isCheckDue(settings as Parameters<typeof isCheckDue>[0], NOW)).toBe(due);
  });
});

describe('automatic checks', () => {
  it('run every 900 s for an interval of 60 s and save the time of the check', async () => {
    await mount({ autoUpdateCheckIntervalSecs: 60, lastUpdateCheckAt: new Date(NOW - 100000).toISOString() });
    expect(native.invoked('check_for_app_update')).toHaveLength(0);
    await advance(899999);
    expect(native.invoked('check_for_app_update')).toHaveLength(0);
    await advance(1);
    expect(native.invoked('check_for_app_update')).toHaveLength(1);
    expect(saved()[0]).toMatchObject({ dirtySettingsKeys: ['lastUpdateCheckAt'], settings: { lastUpdateCheckAt: expect.stringMatching(/^2026-03-01T12:15:00\.\d{3}Z$/) } });
    expect(state.status).toBe('upToDate');
  });

  it('a skipped version is not offered by an automatic check, but by a manual one', async () => {
    await mount({ skippedUpdateVersion: '1.6.0' }, { update: offer('1.6.0') });
    expect(native.invoked('check_for_app_update')).toHaveLength(1);
    expect(state.status).toBe('upToDate');
    expect(native.invoked('open_update_window')).toHaveLength(0);
    let found: unknown;
    await act(async () => {
      found = await state.checkNow();
    });
    expect(found).toMatchObject({ version: '1.6.0' });
    expect(state.lastManualResult).toBe('available');
    await advance(1);
    expect(native.invoked('open_update_window')).toHaveLength(1);
  });

  it('a newer version than the skipped one opens the update window, refreshed and centred', async () => {
    await mount({ skippedUpdateVersion: '1.6.0' }, { update: offer('1.6.1') });
    expect(state.status).toBe('available');
    expect(native.operationsCalled('event.emit_to').map((p) => p.args)).toEqual([{ target: 'update', event: 'update-refresh-requested', payload: null }]);
    expect(native.operationsCalled('window.center').map((p) => p.args)).toEqual([{ label: 'update' }]);
    expect(native.invoked('open_update_window')).toHaveLength(1);
  });

  it('an offer found during a dictation opens the window only once the flow is idle', async () => {
    await mount({}, { update: offer('1.6.0'), phase: 'recording_for_scenario' });
    expect(native.invoked('open_update_window')).toHaveLength(0);
    await act(async () => {
      native.emit('flow-changed', { phase: 'transcribing_for_scenario' });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.invoked('open_update_window')).toHaveLength(0);
    await act(async () => {
      native.emit('flow-changed', { phase: 'idle' });
      native.emit('flow-changed', { phase: 'idle' });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.invoked('open_update_window')).toHaveLength(1);
  });

  it('forgets a skipped version the application has passed', async () => {
    await mount({ autoUpdateCheckEnabled: false, skippedUpdateVersion: '1.6.0' }, { appVersion: '1.7.0' });
    expect(saved()).toHaveLength(1);
    expect(saved()[0]).toMatchObject({ dirtySettingsKeys: ['skippedUpdateVersion'], settings: { skippedUpdateVersion: null } });
    expect(native.invoked('check_for_app_update')).toHaveLength(0);
  });

  it('a failed automatic check is logged; a manual one keeps its error', async () => {
    await mount({}, { update: () => Promise.reject('update endpoint: bad') });
    await act(async () => {
      await state.checkNow();
    });
    expect(native.messages('warn').filter((m) => m.startsWith('update check failed: '))).toEqual(['update check failed: update endpoint: bad']);
    expect(state).toMatchObject({ status: 'error', error: 'update endpoint: bad', lastManualResult: 'error' });
    expect(saved()).toHaveLength(0);
  });

  it('skipping a version saves it and hides the update window', async () => {
    await mount({ autoUpdateCheckEnabled: false });
    await act(async () => {
      state.skipVersion('1.6.0');
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(saved()[0]).toMatchObject({ dirtySettingsKeys: ['skippedUpdateVersion'], settings: { skippedUpdateVersion: '1.6.0' } });
    expect(native.operationsCalled('window.hide').map((p) => p.args)).toEqual([{ label: 'update' }]);
  });
});

describe('changelog entries', () => {
  it('keeps the releases above the installed version up to the offered one, newest first', () => {
    const entries = ['1.5.0', '1.6.1', '1.5.1', '1.6.0'].map((version) => ({ version, date: null, notes: '' }));
    expect(releasesOf(entries, offer('1.6.0')).map((e) => e.version)).toEqual(['1.6.0', '1.5.1']);
  });
});
