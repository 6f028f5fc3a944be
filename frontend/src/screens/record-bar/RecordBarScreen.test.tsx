import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { initTranslations } from '../../i18n';
import { installBridge, type NativeSide } from '../../test/mockBridge';
import { ConfigProvider } from '../../shell/config';
import idle from '../../../../tests/fixtures/flow-view/idle.json';
import picker from '../../../../tests/fixtures/flow-view/picker.json';
import recording from '../../../../tests/fixtures/flow-view/recording.json';
import llmStep from '../../../../tests/fixtures/flow-view/llm-step.json';
import failed from '../../../../tests/fixtures/flow-view/error.json';
import { RecordBarScreen } from './RecordBarScreen';
import { useReveal } from './ClassicBar';

let native: NativeSide;
beforeAll(async () => {
  native = installBridge('main');
  await initTranslations('en');
});
beforeEach(() => {
  native.reset();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
});

const STALE = 'Flow session is no longer active for cancel_flow_session: expected #7, active #8';

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const emit = (event: string, payload: unknown) =>
  act(async () => {
    native.emit(event, payload);
    await vi.advanceTimersByTimeAsync(0);
  });

async function mount(settings: Record<string, unknown> = {}, view: unknown = idle) {
  native.commands.set('get_configuration_snapshot', () => ({
    settings: { uiLanguage: 'en', themeStyle: 'classic', providers: [{ id: 'p', apiKind: 'openaiCompatible', auth: 'keySet' }], ...settings },
    scenarios: [],
    appVersion: '1.55.0',
  }));
  native.commands.set('get_flow_view', () => view);
  for (const command of ['resize_bar_window', 'dismiss_flow_notice', 'begin_record_bar_drag', 'subscribe_audio_level']) native.commands.set(command, () => null);
  native.commands.set('build_error_report', () => 'Parlix 1.55.0\ncode: engine.start_failed\nretryable: true\nscenario: polish\nkind: voice\nstep: 2/2');
  const rendered = render(
    <ConfigProvider>
      <RecordBarScreen />
    </ConfigProvider>,
  );
  await advance(1);
  return rendered;
}

const bar = () => document.querySelector('[data-screen="record-bar"]')!;
const text = () => bar().textContent ?? '';

describe('delivery, retry and hotkey notices', () => {
  it('"inserted" without a warning is dismissed at once', async () => {
    await mount();
    await emit('flow-output-notification', { sessionId: 3, outcome: 'inserted', error: null, warning: null });
    expect(native.invoked('dismiss_flow_notice')).toHaveLength(1);
  });

  it('"clipboard_fallback" with an error shows it localised and closes after 3000 ms', async () => {
    await mount();
    await emit('flow-output-notification', { sessionId: 3, outcome: 'clipboard_fallback', error: '{"code":"permission.accessibility_missing","fallback":"x"}', warning: null });
    expect(text()).toContain('Attention');
    expect(text()).not.toContain('"code"');
    await advance(2999);
    expect(native.invoked('dismiss_flow_notice')).toHaveLength(0);
    await advance(1);
    expect(native.invoked('dismiss_flow_notice')).toHaveLength(1);
  });

  it('a warning stays for 3000 ms and low confidence is counted', async () => {
    await mount();
    await emit('flow-output-notification', { sessionId: 3, outcome: 'typed', error: null, warning: 'low_confidence:3' });
    await advance(20 * 60);
    expect(text()).toContain('3 words may be misheard');
    await advance(3000);
    expect(native.invoked('dismiss_flow_notice')).toHaveLength(1);
  });

  it('ignores a notification of an older session than the one shown', async () => {
    await mount({}, llmStep);
    await emit('flow-output-notification', { sessionId: 6, outcome: 'inserted', error: null, warning: null });
    await advance(5000);
    expect(native.invoked('dismiss_flow_notice')).toHaveLength(0);
    await emit('flow-output-notification', { sessionId: 7, outcome: 'inserted', error: null, warning: null });
    expect(native.invoked('dismiss_flow_notice')).toHaveLength(1);
  });

  it('shows a retry for 4000 ms after the last retry event', async () => {
    await mount({}, llmStep);
    await emit('llm-retry', { providerId: 'p', sessionId: 7, attempt: 1, maxRetries: 3, delayMs: 500, code: 'llm.timeout' });
    expect(text()).toContain('Retry 1/3…');
    await advance(3000);
    await emit('llm-retry', { providerId: 'p', sessionId: 7, attempt: 2, maxRetries: 3, delayMs: 500, code: 'llm.timeout' });
    await advance(3999);
    expect(text()).toContain('Retry 2/3…');
    await advance(1);
    expect(text()).not.toContain('Retry 2/3…');
  });

  it('a hotkey notice shows while idle, then is dismissed after 3000 ms; a new one restarts the time', async () => {
    await mount();
    await emit('flow-notice', { error: '{"code":"scenario.none_enabled","fallback":"Нет доступных сценариев"}' });
    expect(text()).toContain('Attention');
    await advance(2000);
    await emit('flow-notice', { error: 'Second refusal' });
    await advance(2999);
    expect(native.invoked('dismiss_flow_notice')).toHaveLength(0);
    expect(text()).toContain('Second refusal');
    await advance(1);
    expect(native.invoked('dismiss_flow_notice')).toHaveLength(1);
    expect(text()).not.toContain('Second refusal');
  });

  it('a hotkey notice is not shown while a session is', async () => {
    await mount({}, recording);
    await emit('flow-notice', { error: 'refused' });
    expect(text()).not.toContain('refused');
  });
});

describe('failed commands', () => {
  it('a session that already ended is not logged; other failures are, with their prefixes', async () => {
    await mount({}, recording);
    native.commands.set('cancel_flow_session', () => Promise.reject(STALE));
    await act(async () => {
      fireEvent.keyDown(window, { key: 'Escape' });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.messages('error')).toEqual([]);
    expect(native.messages('info')).toContain('[keyboard] Escape');
    native.commands.set('cancel_flow_session', () => Promise.reject('Window: hide failed'));
    native.commands.set('advance_flow_hotkey', () => Promise.reject('Flow session ID is required for advance'));
    await act(async () => {
      fireEvent.keyDown(window, { key: 'Escape' });
      fireEvent.keyDown(window, { key: ' ' });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.messages('error')).toEqual(['cancelFlowSession failed: Window: hide failed', 'Flow session ID is required for advance']);
    expect(native.messages('info')).toContain('[keyboard] Space → stopRecording');
    expect(native.invoked('advance_flow_hotkey')[0]!.payload).toEqual({ sessionId: 7, source: 'recording' });
  });

  it('a report that cannot be built leaves the details without it and warns', async () => {
    native.commands.set('build_error_report', () => Promise.reject('no report'));
    await mount({}, failed);
    native.commands.set('build_error_report', () => Promise.reject('no report'));
    await emit('flow-changed', { ...failed, retryable: false });
    expect(native.messages('warn')).toContain('build_error_report failed: no report');
  });

  it('a refused resize and drag are warnings', async () => {
    native.commands.set('resize_bar_window', () => Promise.reject('not yet'));
    await mount();
    native.commands.set('resize_bar_window', () => Promise.reject('not yet'));
    native.commands.set('begin_record_bar_drag', () => Promise.reject('command `begin_record_bar_drag` is not available yet'));
    await act(async () => {
      fireEvent.mouseDown(bar().firstElementChild!, { button: 0 });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.messages('warn')).toContain('[record-bar] begin_record_bar_drag failed: command `begin_record_bar_drag` is not available yet');
    // A button press never starts a drag.
    await mount({ providers: [] });
    await act(async () => {
      fireEvent.mouseDown(screen.getAllByRole('button', { name: 'Configure' })[0]!, { button: 0 });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.invoked('begin_record_bar_drag')).toHaveLength(1);
  });
});

describe('keys', () => {
  it('digits confirm the roster item with the roster revision; a digit past the roster does nothing', async () => {
    native.commands.set('confirm_flow_scenario', () => picker);
    await mount({}, picker);
    await act(async () => {
      fireEvent.keyDown(window, { key: '4' });
      fireEvent.keyDown(window, { key: '2' });
      fireEvent.keyDown(window, { key: 'Enter' });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.invoked('confirm_flow_scenario').map((p) => p.payload)).toEqual([
      { rosterRevision: 4, scenarioId: 'polish', sessionId: 7 },
      { rosterRevision: 4, scenarioId: null, sessionId: 7 },
    ]);
  });

  it('keys inside a text field are the field\'s', async () => {
    await mount({}, picker);
    const field = document.createElement('input');
    document.body.appendChild(field);
    await act(async () => {
      fireEvent.keyDown(field, { key: 'Escape' });
      fireEvent.keyDown(field, { key: 'ArrowLeft' });
      await vi.advanceTimersByTimeAsync(1);
    });
    field.remove();
    expect(native.invoked('cancel_flow_session')).toHaveLength(0);
    expect(native.invoked('browse_flow_scenario')).toHaveLength(0);
  });
});

describe('level frames', () => {
  it('subscribes with a channel while the capture is ready and drops frames after the recording', async () => {
    await mount({ themeStyle: 'gloss' }, recording);
    expect(native.invoked('subscribe_audio_level')).toHaveLength(1);
    const channel = native.channelOf('subscribe_audio_level', 'onAudioLevel');
    expect(channel).toBeGreaterThan(0);
    await act(async () => {
      native.channel(channel, 0, { level: 0.5, spectrum: new Array(32).fill(-20) });
      await vi.advanceTimersByTimeAsync(1);
    });
    const heights = () => Array.from(document.querySelectorAll<HTMLElement>('.kt-spectrum-bar')).map((b) => b.style.getPropertyValue('--h'));
    expect(new Set(heights())).toEqual(new Set(['1.000']));
    await advance(2000);
    expect(text()).toContain('0:02');
    await emit('flow-changed', { ...recording, phase: 'transcribing_for_scenario', captureReady: false });
    await act(async () => {
      native.channel(channel, 1, { level: 0.9, spectrum: [] });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(document.querySelector('.kt-spectrum')).toBeNull();
    expect(native.messages('error')).toEqual([]);
  });

  it('a refused level subscription leaves the recording display going', async () => {
    native.commands.set('subscribe_audio_level', () => Promise.reject('command `subscribe_audio_level` is not available yet'));
    await mount({}, recording);
    native.commands.set('subscribe_audio_level', () => Promise.reject('command `subscribe_audio_level` is not available yet'));
    await emit('flow-changed', { ...recording, captureReady: false });
    await emit('flow-changed', recording);
    expect(native.messages('warn')).toContain('[audio] subscribe_audio_level failed: command `subscribe_audio_level` is not available yet');
    await advance(1000);
    expect(text()).toContain('0:01');
  });
});

describe('size report', () => {
  it('reports on mount, after a size change and when the style changes', async () => {
    let observed: (() => void) | null = null;
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: () => void) {
          observed = callback;
        }
        observe() {}
        disconnect() {}
      },
    );
    const root = document.documentElement.style;
    root.setProperty('--kt-bar-w', '500px');
    root.setProperty('--kt-hud-gutter-x', '8px');
    root.setProperty('--kt-win-pad', '12px');
    const rect = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const main = this.getAttribute('data-bar') === 'main';
      return { top: main ? 12 : 0, height: main ? 70 : 94, left: 0, width: 516, right: 516, bottom: 94, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    await mount();
    const sizes = () => native.invoked('resize_bar_window').map((p) => p.payload);
    expect(sizes()).toEqual([{ contentWidth: 516, contentHeight: 94, barWindowHeight: 94, barCenter: 47 }]);
    await act(async () => {
      observed?.();
      observed?.();
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(sizes()).toHaveLength(2);
    root.setProperty('--kt-bar-w', '344px');
    root.setProperty('--kt-hud-gutter-x', '16px');
    await emit('config-changed', { settings: { uiLanguage: 'en', themeStyle: 'gloss' }, scenarios: [], appVersion: '1.55.0' });
    expect(sizes()[sizes().length - 1]).toMatchObject({ contentWidth: 376 });
    rect.mockRestore();
    vi.unstubAllGlobals();
    for (const name of ['--kt-bar-w', '--kt-hud-gutter-x', '--kt-win-pad']) root.removeProperty(name);
  });
});

describe('errors', () => {
  it('Details, Copy, Fix and Retry send the view\'s report, route and session', async () => {
    for (const command of ['copy_error_report', 'open_settings_with_route', 'retry_flow_scenario']) native.commands.set(command, () => null);
    await mount({}, failed);
    const click = async (name: string) =>
      act(async () => {
        screen.getByRole('button', { name }).click();
        await vi.advanceTimersByTimeAsync(1);
      });
    await click('Details');
    expect(text()).toContain('code: engine.start_failed');
    await click('The report replaces the current clipboard contents.');
    await click('Fix');
    await click('Retry');
    const report = { errorCode: 'engine.start_failed', retryable: true, scenarioId: 'polish', scenarioKind: 'voice', processorIndex: 1, processorCount: 2 };
    expect(native.invoked('build_error_report')[0]!.payload).toEqual({ report });
    expect(native.invoked('copy_error_report')[0]!.payload).toEqual({ report });
    expect(native.invoked('open_settings_with_route')[0]!.payload).toEqual({ target: { kind: 'provider', providerId: 'provider-1' }, recoverySessionId: 7 });
    expect(native.invoked('retry_flow_scenario')[0]!.payload).toEqual({ sessionId: 7 });
  });

  it('a failed route opens the settings at their last place', async () => {
    native.commands.set('open_settings_with_route', () => Promise.reject('command `open_settings_with_route` is not available yet'));
    native.commands.set('open_settings', () => null);
    await mount({}, failed);
    await act(async () => {
      screen.getByRole('button', { name: 'Fix' }).click();
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native.messages('error')).toEqual(['open_settings_with_route failed: command `open_settings_with_route` is not available yet']);
    expect(native.invoked('open_settings')).toHaveLength(1);
  });

  it('shows the missing-key hint for a remote provider without a key, not for a local one', async () => {
    const view = await mount({ providers: [{ id: 'o', apiKind: 'ollamaLocal', auth: 'missing' }] });
    expect(text()).not.toContain('API key not set');
    view.unmount();
    await mount({ providers: [{ id: 'r', apiKind: 'openaiCompatible', auth: 'missing' }] });
    expect(text()).toContain('API key not set');
  });
});

describe('main text reveal', () => {
  it('shows a character every 16 ms, going on from the text shown when the new one begins with it', async () => {
    const { result, rerender } = renderHook(({ text }) => useReveal(text), { initialProps: { text: 'abc' } });
    expect(result.current).toBe('');
    await advance(32);
    expect(result.current).toBe('ab');
    await advance(16);
    expect(result.current).toBe('abc');
    rerender({ text: 'abcdef' });
    await advance(16);
    expect(result.current).toBe('abcd');
    rerender({ text: 'xy' });
    await advance(0);
    expect(result.current).toBe('');
    await advance(32);
    expect(result.current).toBe('xy');
  });

  it('shows the whole text at once when the system asks for reduced motion', async () => {
    vi.stubGlobal('matchMedia', (query: string) => ({ matches: query.includes('reduce'), media: query, addEventListener() {}, removeEventListener() {} }));
    const { result, rerender } = renderHook(({ text }) => useReveal(text), { initialProps: { text: 'abc' } });
    expect(result.current).toBe('abc');
    rerender({ text: 'другой текст' });
    await advance(0);
    expect(result.current).toBe('другой текст');
    vi.unstubAllGlobals();
  });
});
