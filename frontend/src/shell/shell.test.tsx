import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge, type NativeSide } from '../test/mockBridge';
import { attachConsole } from './console';
import { ConfigProvider, useConfig } from './config';
import { useAppEvent } from './events';
import { invoke } from './invoke';
import { startLanguage } from './language';
import { useHealth } from './health';
import { saveSettingsPartially } from './partialSave';
import { prewarmSttModels, sttModelCache } from './prewarm';
import { logger } from './logger';
import { screenForPath } from './routes';
import { applyTheme, themeMode } from './theme';

let native: NativeSide;
beforeAll(() => {
  native = installBridge('main');
});
beforeEach(() => {
  native.reset();
});
afterEach(() => {
  vi.useRealTimers();
});

const later = (ms: number, value: unknown = null, fail = false) => () =>
  new Promise((resolve, reject) => setTimeout(() => (fail ? reject(value) : resolve(value)), ms));

describe('invoke wrapper', () => {
  it.each<[number, boolean, boolean]>([
    [16, false, true],
    [15, false, false],
    [16, true, true],
    [15, true, false],
    [40, false, true],
  ])('a call of %i ms (failing: %s) is logged as slow: %s', async (ms, fail, slow) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'performance', 'Date'] });
    native.commands.set('get_flow_view', later(ms, fail ? 'Flow: broken' : { phase: 'idle' }, fail));
    const call = invoke('get_flow_view');
    const settled = call.then(
      (v) => ({ ok: v }),
      (e: unknown) => ({ error: e }),
    );
    await vi.advanceTimersByTimeAsync(ms);
    expect(await settled).toEqual(fail ? { error: 'Flow: broken' } : { ok: { phase: 'idle' } });
    vi.useRealTimers();
    await waitFor(() => expect(native.operationsCalled('log.log').length).toBe(slow ? 1 : 0));
    if (slow) expect(native.logs[0]).toMatchObject({ level: 'debug', message: `slow invoke: get_flow_view took ${ms} ms` });
    // The logger's own call is not an invoke, and nothing is retried.
    expect(native.invoked('get_flow_view')).toHaveLength(1);
  });
});

describe('logger and console', () => {
  it('sends each level to the log facility with a location, past the invoke wrapper', async () => {
    logger.error('e');
    logger.warn('w');
    logger.info('i');
    logger.debug('d');
    logger.trace('t');
    await waitFor(() => expect(native.logs).toHaveLength(5));
    expect(native.logs.map((l) => [l.level, l.message])).toEqual([
      ['error', 'e'],
      ['warn', 'w'],
      ['info', 'i'],
      ['debug', 'd'],
      ['trace', 't'],
    ]);
    expect(native.logs[0]!.location).toMatch(/shell\.test\.tsx:\d+:\d+/);
    expect(native.posted.filter((p) => p.kind === 'invoke')).toEqual([]);
  });

  it('mirrors the application log into the console without escapes and says so', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await attachConsole();
    expect(native.listened.has('log://log')).toBe(true);
    expect(native.messages('info')).toContain('[init] attachConsole: backend logs → devtools console');
    native.emit('log://log', { level: 'info', message: '\u001b[32m[INFO]\u001b[0m started' });
    native.emit('log://log', { level: 'warn', message: 'careful' });
    expect(info).toHaveBeenCalledWith('[INFO] started');
    expect(warn).toHaveBeenCalledWith('careful');
  });
});

describe('language at start', () => {
  it.each<[string, unknown, unknown, string, boolean]>([
    ['auto with a German system', { settings: { uiLanguage: 'auto' } }, 'de', 'en', true],
    ['auto with a Russian system', { settings: { uiLanguage: 'auto' } }, 'ru', 'ru', true],
    ['stored Russian', { settings: { uiLanguage: 'ru' } }, 'en', 'ru', false],
    ['older key first', { settings: { ui_language: 'en', uiLanguage: 'ru' } }, 'ru', 'en', false],
    ['a bare settings object', { uiLanguage: 'ru' }, 'en', 'ru', false],
    ['a stored language without resources', { settings: { uiLanguage: 'de' } }, 'ru', 'de', false],
    ['nothing stored', { settings: {} }, 'ru', 'ru', true],
  ])('%s', async (_, snapshot, locale, expected, asksSystem) => {
    native.commands.set('get_configuration_snapshot', () => snapshot);
    native.commands.set('get_os_locale', () => locale);
    expect(await startLanguage()).toBe(expected);
    expect(native.invoked('get_os_locale')).toHaveLength(asksSystem ? 1 : 0);
  });

  it('falls back to the system when the configuration cannot be read, and to English after that', async () => {
    native.commands.set('get_configuration_snapshot', () => {
      throw 'Store error: x';
    });
    native.commands.set('get_os_locale', () => 'ru');
    expect(await startLanguage()).toBe('ru');
    native.commands.set('get_os_locale', () => {
      throw 'no';
    });
    expect(await startLanguage()).toBe('en');
  });
});

describe('routing', () => {
  it.each([
    ['/update', 'update'],
    ['/update/x', 'update'],
    ['/settings', 'settings'],
    ['/settings/audio/input', 'settings'],
    ['/', 'main'],
    ['', 'main'],
    ['/nope', 'main'],
    ['/set', 'main'],
  ])('%s opens %s', (path, name) => {
    expect(screenForPath(path)).toBe(name);
  });
});

function ConfigProbe() {
  const config = useConfig();
  return <pre data-testid="config">{JSON.stringify({ ready: config.isReady, version: config.appVersion, hotkey: config.settings.recordingHotkey, scenarios: config.scenarios.map((s) => s.id) })}</pre>;
}
const probe = () => JSON.parse(screen.getByTestId('config').textContent ?? '{}') as { ready: boolean; version: string | null; hotkey: string; scenarios: string[] };

describe('configuration context', () => {
  it('starts with the defaults, not ready', async () => {
    let subscribed: (v: unknown) => void = () => {};
    native.operations.set('event.listen', () => new Promise((resolve) => (subscribed = resolve)));
    native.commands.set('get_configuration_snapshot', () => ({ settings: {} }));
    const { unmount } = render(
      <ConfigProvider>
        <ConfigProbe />
      </ConfigProvider>,
    );
    expect(probe()).toEqual({ ready: false, version: null, hotkey: 'RightCmd', scenarios: [] });
    // No read before the subscription is in place.
    await new Promise((r) => setTimeout(r, 10));
    expect(native.invoked('get_configuration_snapshot')).toHaveLength(0);
    await act(async () => subscribed(null));
    await waitFor(() => expect(probe().ready).toBe(true));
    unmount();
  });

  it('subscribes before it reads, and takes the first snapshot with the built-ins for a missing list', async () => {
    native.commands.set('get_configuration_snapshot', () => {
      expect(native.listened.has('config-changed')).toBe(true);
      return { settings: { recordingHotkey: 'F8' }, appVersion: '1.55.0' };
    });
    render(
      <ConfigProvider>
        <ConfigProbe />
      </ConfigProvider>,
    );
    await waitFor(() => expect(probe().ready).toBe(true));
    expect(probe().version).toBe('1.55.0');
    expect(probe().hotkey).toBe('F8');
    expect(probe().scenarios).toHaveLength(10);
    act(() => native.emit('config-changed', { settings: { recordingHotkey: 'F7' }, scenarios: [{ id: 'own' }], appVersion: null }));
    await waitFor(() => expect(probe().hotkey).toBe('F7'));
    expect(probe()).toEqual({ ready: true, version: null, hotkey: 'F7', scenarios: ['own'] });
  });

  it('lets an early "config-changed" win over the initial read', async () => {
    let answer: (value: unknown) => void = () => {};
    native.commands.set('get_configuration_snapshot', () => new Promise((resolve) => (answer = resolve)));
    render(
      <ConfigProvider>
        <ConfigProbe />
      </ConfigProvider>,
    );
    await waitFor(() => expect(native.invoked('get_configuration_snapshot')).toHaveLength(1));
    act(() => native.emit('config-changed', { settings: { recordingHotkey: 'Event' }, scenarios: [] }));
    await waitFor(() => expect(probe().hotkey).toBe('Event'));
    await act(async () => {
      answer({ settings: { recordingHotkey: 'Stale' }, scenarios: [] });
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(probe().hotkey).toBe('Event');
  });

  it('logs a failed read and stays not ready', async () => {
    native.commands.set('get_configuration_snapshot', () => {
      throw 'Store error: unreadable';
    });
    render(
      <ConfigProvider>
        <ConfigProbe />
      </ConfigProvider>,
    );
    await waitFor(() => expect(native.messages('error')).toContain('settings initialization failed: Store error: unreadable'));
    expect(probe().ready).toBe(false);
  });
});

function Listener({ event, onPayload }: { event: string; onPayload: (p: unknown) => void }) {
  useAppEvent(event, onPayload);
  return null;
}

describe('event hook', () => {
  it('delivers payloads to the latest handler without subscribing again', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<Listener event="flow-changed" onPayload={first} />);
    await waitFor(() => expect(native.listened.has('flow-changed')).toBe(true));
    rerender(<Listener event="flow-changed" onPayload={second} />);
    act(() => native.emit('flow-changed', { phase: 'idle' }));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith({ phase: 'idle' });
    expect(native.operationsCalled('event.listen').filter((p) => p.args?.event === 'flow-changed')).toHaveLength(1);
  });

  it('unsubscribes a subscription that completes after the unmount', async () => {
    let complete: (v: unknown) => void = () => {};
    native.operations.set('event.listen', (args) => {
      native.listened.add((args as { event: string }).event);
      return new Promise((resolve) => (complete = resolve));
    });
    const handler = vi.fn();
    const { unmount } = render(<Listener event="history-changed" onPayload={handler} />);
    await waitFor(() => expect(native.operationsCalled('event.listen')).toHaveLength(1));
    unmount();
    await act(async () => {
      complete(null);
      await new Promise((r) => setTimeout(r, 10));
    });
    expect(native.operationsCalled('event.unlisten').map((p) => p.args?.event)).toEqual(['history-changed']);
    native.emit('history-changed', { entryId: 'x' });
    expect(handler).not.toHaveBeenCalled();
  });

  it('logs a failed subscription', async () => {
    native.operations.set('event.listen', () => {
      throw 'event.listen not allowed';
    });
    render(<Listener event="sso-completed" onPayload={() => {}} />);
    await waitFor(() => expect(native.messages()).toContain('[events] failed to listen to sso-completed: event.listen not allowed'));
  });
});

describe('theme', () => {
  it.each<[string, boolean, string]>([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['', false, 'light'],
    ['sepia', true, 'dark'],
  ])('appearance %s with a dark preference %s is %s', (appearance, prefersDark, mode) => {
    expect(themeMode(appearance, prefersDark)).toBe(mode);
  });

  it('sets the style, mode and accent on the root and falls back to the sheet\'s style', () => {
    const root = document.documentElement;
    root.style.setProperty('--kt-theme-name', 'classic');
    applyTheme({ appearance: 'system', accentColor: 'teal', themeStyle: '' }, true, root);
    expect(root.getAttribute('data-theme')).toBe('classic');
    expect(root.getAttribute('data-theme-mode')).toBe('dark');
    expect(root.getAttribute('data-accent')).toBe('teal');
    applyTheme({ appearance: 'light', accentColor: '', themeStyle: 'brut' }, true, root);
    expect(root.getAttribute('data-theme')).toBe('brut');
    expect(root.getAttribute('data-theme-mode')).toBe('light');
    expect(root.hasAttribute('data-accent')).toBe(false);
  });
});

function HealthProbe() {
  const health = useHealth();
  return <pre data-testid="health">{JSON.stringify(health)}</pre>;
}

describe('health state', () => {
  it('reads the snapshot on mount and on every "health-changed", keeping it when a read fails', async () => {
    let reads = 0;
    native.commands.set('get_health_snapshot', () => {
      reads += 1;
      if (reads === 3) throw 'Internal: lock';
      return { hotkeys: { recording: { status: reads === 1 ? 'registered' : 'conflict' } }, statsCorruption: null, settingsRecovery: [] };
    });
    render(<HealthProbe />);
    const shown = () => JSON.parse(screen.getByTestId('health').textContent ?? '{}') as { hotkeys: Record<string, { status: string }> };
    await waitFor(() => expect(shown().hotkeys.recording?.status).toBe('registered'));
    await waitFor(() => expect(native.listened.has('health-changed')).toBe(true));
    act(() => native.emit('health-changed', null));
    await waitFor(() => expect(shown().hotkeys.recording?.status).toBe('conflict'));
    act(() => native.emit('health-changed', null));
    await waitFor(() => expect(native.messages('warn')).toContain('[health] snapshot read failed: Internal: lock'));
    expect(shown().hotkeys.recording?.status).toBe('conflict');
  });
});

describe('partial settings save', () => {
  it('sends the stored record with the changed keys over it', async () => {
    native.commands.set('get_configuration_snapshot', () => ({ settings: { recording_hotkey: 'F1', updateChannel: 'beta' }, scenarios: [{ id: 'x' }], appVersion: '1' }));
    native.commands.set('save_configuration', () => ({ config: {}, hotkeyReport: {} }));
    await saveSettingsPartially({ skippedUpdateVersion: '2.0.0', lastUpdateCheckAt: '2026-01-01T00:00:00Z' });
    const { payload } = native.invoked('save_configuration')[0]!.payload as { payload: Record<string, unknown> };
    expect(payload.dirtySettingsKeys).toEqual(['skippedUpdateVersion', 'lastUpdateCheckAt']);
    expect(payload.scenariosDirty).toBe(false);
    expect(payload.scenarios).toEqual([{ id: 'x' }]);
    expect(payload.settings).toMatchObject({ recordingHotkey: 'F1', updateChannel: 'beta', skippedUpdateVersion: '2.0.0', lastUpdateCheckAt: '2026-01-01T00:00:00Z' });
    expect(Object.keys(payload.settings as object)).toHaveLength(61);
  });

  it('sends an empty list when the snapshot has none', async () => {
    native.commands.set('get_configuration_snapshot', () => ({ settings: {} }));
    native.commands.set('save_configuration', () => ({}));
    await saveSettingsPartially({ logLevel: 'debug' });
    expect((native.invoked('save_configuration')[0]!.payload as { payload: { scenarios: unknown } }).payload.scenarios).toEqual([]);
  });
});

describe('speech-model prewarm', () => {
  it('keeps the three lists with recommended models first', async () => {
    native.commands.set('get_stt_models_cmd', () => [{ id: 'a' }, { id: 'b', recommended: true }, { id: 'c' }, { id: 'd', recommended: true }]);
    native.commands.set('get_stt_downloaded_models_cmd', () => [{ id: 'a' }]);
    native.commands.set('get_stt_model_capabilities_cmd', () => null);
    await prewarmSttModels();
    expect(sttModelCache()).toEqual({
      available: [{ id: 'b', recommended: true }, { id: 'd', recommended: true }, { id: 'a' }, { id: 'c' }],
      downloaded: [{ id: 'a' }],
      capabilities: {},
    });
  });

  it('logs a failure', async () => {
    await prewarmSttModels();
    await waitFor(() => expect(native.messages('warn')).toContain('[models] failed to prewarm STT models: Command get_stt_models_cmd not found'));
  });
});
