// @vitest-environment node
import { beforeAll, describe, expect, it } from 'vitest';
import type { i18n as I18n } from 'i18next';
import { translations } from '../../test/i18n';
import { normalizeSettings } from '../../lib/settings';
import idle from '../../../../tests/fixtures/flow-view/idle.json';
import picker from '../../../../tests/fixtures/flow-view/picker.json';
import recording from '../../../../tests/fixtures/flow-view/recording.json';
import transcribing from '../../../../tests/fixtures/flow-view/transcribing.json';
import llmStep from '../../../../tests/fixtures/flow-view/llm-step.json';
import typing from '../../../../tests/fixtures/flow-view/typing.json';
import failed from '../../../../tests/fixtures/flow-view/error.json';
import selectionPicker from '../../../../tests/fixtures/flow-view/selection-picker.json';
import writtenIdle from '../../../../src/flow/testdata/view_idle.json';
import writtenPicker from '../../../../src/flow/testdata/view_picker.json';
import writtenRecording from '../../../../src/flow/testdata/view_recording.json';
import writtenTyping from '../../../../src/flow/testdata/view_typing.json';
import writtenError from '../../../../src/flow/testdata/view_error.json';
import { classicPanel, idleNotices, type PanelInput } from './classic';
import { settingsTargetOf } from './errorTarget';
import { barKindOf, barStateOf, readFlowView, type FlowContext } from './flowView';
import { keyAction } from './keys';
import {
  holdPeak,
  learnStepTime,
  learnTranscribeFactor,
  levelDb,
  meterCells,
  NO_PEAK,
  pushLevelHistory,
  spectrumBars,
  stepValue,
  transcribeValue,
  type Meter,
} from './meters';
import { apiKeyMissing } from './missingKey';
import { deliveryResult, isForOtherSession, isStaleSessionError, warningText } from './notices';

let ru: I18n;
let en: I18n;
beforeAll(async () => {
  ru = await translations('ru');
  en = await translations('en');
});

const KEYS = ['sessionId', 'phase', 'snapshot', 'activeScenario', 'roster', 'scenarioId', 'scenarioKind', 'voiceInstruction', 'processorIndex', 'processorCount', 'resultText', 'errorMsg', 'retryable', 'errorCode', 'captureReady', 'insertUnprocessedAvailable', 'typingProgress', 'transcribeProgress', 'partialTranscription'];
const FIXTURES = { idle, picker, recording, transcribing, 'llm-step': llmStep, typing, error: failed, 'selection-picker': selectionPicker };

const ctx = (view: unknown): FlowContext => readFlowView(view)!.context;
const phaseOf = (view: unknown): string => readFlowView(view)!.phase;

describe('sample views', () => {
  it.each(Object.entries(FIXTURES))('%s has the nineteen keys in their written order', (_name, view) => {
    expect(Object.keys(view)).toEqual(KEYS);
  });

  // The views the flow controller writes, as its own tests keep them.
  it.each<[string, Record<string, unknown>, string, string, Partial<FlowContext>]>([
    ['idle', writtenIdle, 'transcription', 'idle', { sessionId: null, processorCount: 0 }],
    ['picker', writtenPicker, 'scenario', 'idle', { scenarioId: 'polish', scenarioKind: 'voice' }],
    ['recording', writtenRecording, 'scenario', 'recording', { captureReady: true }],
    ['typing', writtenTyping, 'scenario', 'executing', { typingProgress: { typed: 5, total: 23 }, processorIndex: 3, processorCount: 3 }],
    ['error', writtenError, 'scenario', 'error', { errorCode: 'llm.http_error', retryable: true }],
  ])('the controller\'s %s view reads as the bar expects', (_name, view, kind, state, fields) => {
    expect(Object.keys(view)).toEqual(KEYS);
    expect(barKindOf(phaseOf(view), ctx(view))).toBe(kind);
    expect(barStateOf(phaseOf(view))).toBe(state);
    expect(ctx(view)).toMatchObject(fields);
  });

  it.each<[string, unknown, string, string]>([
    ['idle', idle, 'transcription', 'idle'],
    ['picker', picker, 'scenario', 'idle'],
    ['recording', recording, 'scenario', 'recording'],
    ['transcribing', transcribing, 'scenario', 'transcribing'],
    ['llm-step', llmStep, 'scenario', 'executing'],
    ['error', failed, 'scenario', 'error'],
    ['an error without a scenario', { ...failed, activeScenario: null }, 'transcription', 'error'],
    ['idle with selected text', { ...idle, snapshot: { text: 'x' } }, 'scenario', 'idle'],
    ['an unknown phase', { ...idle, phase: 'later' }, 'transcription', 'idle'],
  ])('%s: kind and state', (_name, view, kind, state) => {
    expect(barKindOf(phaseOf(view), ctx(view))).toBe(kind);
    expect(barStateOf(phaseOf(view))).toBe(state);
  });
});

describe('keys', () => {
  const press = (key: string, inTextField = false) => ({ key, inTextField });
  it.each<[string, string, unknown, boolean, unknown]>([
    ['Escape', 'idle', idle, false, { kind: 'cancel' }],
    ['Escape', 'recording_for_scenario', recording, false, { kind: 'cancel' }],
    ['Escape', 'idle', idle, true, { kind: 'none' }],
    [' ', 'recording_for_scenario', recording, false, { kind: 'stop', key: 'Space' }],
    ['Enter', 'recording_for_scenario', recording, false, { kind: 'stop', key: 'Enter' }],
    [' ', 'recording_for_scenario', recording, true, { kind: 'none' }],
    [' ', 'transcribing_for_scenario', transcribing, false, { kind: 'none' }],
    ['Enter', 'scenario_running', llmStep, false, { kind: 'none' }],
    ['Enter', 'scenario_select', picker, false, { kind: 'confirm', scenarioId: null }],
    ['ArrowLeft', 'scenario_select', picker, false, { kind: 'browse', direction: -1 }],
    ['ArrowRight', 'scenario_select', picker, false, { kind: 'browse', direction: 1 }],
    ['ArrowRight', 'recording_for_scenario', recording, false, { kind: 'none' }],
    ['2', 'scenario_select', picker, false, { kind: 'confirm', scenarioId: 'polish' }],
    ['3', 'scenario_select', picker, false, { kind: 'confirm', scenarioId: 'translate-en' }],
    ['4', 'scenario_select', picker, false, { kind: 'none' }],
    ['0', 'scenario_select', picker, false, { kind: 'none' }],
    ['1', 'recording_for_scenario', recording, false, { kind: 'none' }],
  ])('%s in %s (text field: %s)', (key, phase, view, inField, expected) => {
    expect(keyAction(press(key, inField), phase, ctx(view))).toEqual(expected);
  });
});

describe('delivery results', () => {
  it.each<[string, string, string | null, string | null, unknown]>([
    ['typed', 'typed', null, null, { copied: null, typingStopped: null, warning: null, delayMs: 0 }],
    ['paste_dispatched', 'paste_dispatched', null, null, { copied: null, typingStopped: null, warning: null, delayMs: 0 }],
    ['inserted', 'inserted', null, null, { copied: null, typingStopped: null, warning: null, delayMs: 0 }],
    ['failed', 'failed', 'Could not insert', null, { copied: null, typingStopped: null, warning: null, delayMs: 0 }],
    ['a name the back end never sends', 'dispatched', null, null, { copied: null, typingStopped: null, warning: null, delayMs: 0 }],
    ['clipboard', 'clipboard', null, null, { copied: { reason: null }, typingStopped: null, warning: null, delayMs: 0 }],
    ['clipboard_fallback with an error', 'clipboard_fallback', '{"code":"permission.accessibility_missing","fallback":"x"}', null, { copied: { reason: '{"code":"permission.accessibility_missing","fallback":"x"}' }, typingStopped: null, warning: null, delayMs: 3000 }],
    ['typing_stopped with an error', 'typing_stopped', 'stopped', null, { copied: null, typingStopped: 'stopped', warning: null, delayMs: 3000 }],
    ['typing_stopped without an error', 'typing_stopped', null, null, { copied: null, typingStopped: null, warning: null, delayMs: 0 }],
    ['inserted with a warning', 'inserted', null, 'user_bypassed_processing', { copied: null, typingStopped: null, warning: 'user_bypassed_processing', delayMs: 3000 }],
    ['typed with low confidence', 'typed', null, 'low_confidence:3', { copied: null, typingStopped: null, warning: 'low_confidence:3', delayMs: 3000 }],
  ])('%s', (_name, outcome, error, warning, expected) => {
    expect(deliveryResult({ sessionId: 7, outcome, error, warning })).toEqual(expected);
  });

  it('ignores a notification of another session than the one shown', () => {
    expect(isForOtherSession({ sessionId: 6, outcome: 'typed', error: null, warning: null }, 7)).toBe(true);
    expect(isForOtherSession({ sessionId: 7, outcome: 'typed', error: null, warning: null }, 7)).toBe(false);
    expect(isForOtherSession({ sessionId: 6, outcome: 'typed', error: null, warning: null }, null)).toBe(false);
  });

  it.each<[string, string, string]>([
    ['low_confidence:3', '3 слова под сомнением', '3 words may be misheard'],
    ['low_confidence:1', '1 слово под сомнением', '1 word may be misheard'],
    ['low_confidence:5', '5 слов под сомнением', '5 words may be misheard'],
    ['user_bypassed_processing', 'Расшифровка вставлена без AI-обработки', 'Inserted transcription without AI processing'],
    ['capture_interrupted', 'Запись с микрофона оборвалась — распознано только начало', 'Microphone recording cut out — only the beginning was transcribed'],
    ['llm_guard_warned', 'Ответ модели не прошёл проверку — проверьте вставленный текст', "The model's answer failed the check — review the inserted text"],
    ['llm_unprocessed', 'Ошибка провайдера. Текст вставлен без обработки.', 'Provider error. Text inserted without processing.'],
  ])('the warning %s', (warning, russian, english) => {
    expect(warningText(warning, ru.t)).toBe(russian);
    expect(warningText(warning, en.t)).toBe(english);
  });

  it('knows the failures of an ended session', () => {
    expect(isStaleSessionError('Flow session is no longer active for cancel_flow_session: expected #3, active #4')).toBe(true);
    expect(isStaleSessionError('Flow session ID is required for retry')).toBe(false);
  });
});

describe('settings targets', () => {
  const withError = (errorCode: string | null, extra: Record<string, unknown> = {}) => ctx({ ...failed, errorCode, errorMsg: null, ...extra });
  it.each<[string, string | null, unknown]>([
    ['llm.timeout', 'llm.timeout', null],
    ['llm.rate_limited', 'llm.rate_limited', null],
    ['llm.truncated', 'llm.truncated', null],
    ['llm.http_error', 'llm.http_error', { kind: 'provider', providerId: 'provider-1' }],
    ['engine.start_failed', 'engine.start_failed', { kind: 'provider', providerId: 'provider-1' }],
    ['sso.session_expired', 'sso.session_expired', { kind: 'provider', providerId: 'provider-1' }],
    ['permission.accessibility_missing', 'permission.accessibility_missing', { kind: 'permissions' }],
    ['stt.timeout', 'stt.timeout', null],
    ['stt.model_onnx_unsupported', 'stt.model_onnx_unsupported', { kind: 'sttModel' }],
    ['model.missing', 'model.missing', { kind: 'sttModel' }],
    ['audio.capture.resource_busy', 'audio.capture.resource_busy', { kind: 'audioInput' }],
    ['scenario.unavailable', 'scenario.unavailable', null],
    ['no code', null, null],
  ])('%s', (_name, code, expected) => {
    expect(settingsTargetOf(withError(code))).toEqual(expected);
  });

  it('takes the code of a structured message when the view has none', () => {
    expect(settingsTargetOf(withError(null, { errorMsg: '{"code":"audio.raw.unavailable","fallback":"x"}' }))).toEqual({ kind: 'audioInput' });
    expect(settingsTargetOf(withError(null, { errorMsg: 'plain text' }))).toBeNull();
  });

  it('names the provider of the failed step, the first step without an index, none without steps', () => {
    const scenario = (providers: string[]) => ({ pipeline: { processors: providers.map((providerId) => ({ providerId })) } });
    expect(settingsTargetOf(withError('llm.http_error', { activeScenario: scenario(['a', 'b']), processorIndex: 1 }))).toEqual({ kind: 'provider', providerId: 'b' });
    expect(settingsTargetOf(withError('llm.http_error', { activeScenario: scenario(['a', 'b']), processorIndex: null }))).toEqual({ kind: 'provider', providerId: 'a' });
    expect(settingsTargetOf(withError('llm.http_error', { activeScenario: scenario(['']), processorIndex: 0 }))).toEqual({ kind: 'provider', providerId: null });
    expect(settingsTargetOf(withError('llm.http_error', { activeScenario: scenario([]) }))).toEqual({ kind: 'provider', providerId: null });
  });
});

describe('spectrum and level', () => {
  it.each<[string, number, number[], number[], (bars: number[]) => void]>([
    ['silence stays flat', 0, [], [], (bars) => expect(bars.every((b) => b === 0)).toBe(true)],
    ['a level that is not a number counts as silence', Number.NaN, [-20], [], (bars) => expect(bars.every((b) => b === 0)).toBe(true)],
    // level 0.5 is -6.02 dB; floor -45, gain clamp((−6.02+45−6)/8) = 1.
    ['loud bands follow the spectrum', 0.5, [-30, -75, 0, -52.5], [], (bars) => {
      expect(bars).toHaveLength(32);
      expect(bars.slice(0, 8).every((b) => b === 1)).toBe(true);
      expect(bars.slice(8, 16).every((b) => b === 0)).toBe(true);
      expect(bars.slice(16, 24).every((b) => b === 1)).toBe(true);
      expect(bars[24]).toBe(0.5);
    }],
    ['without a spectrum every bar shows the level less 12 dB', 0.1, [], [], (bars) => expect(new Set(bars)).toEqual(new Set([0.956]))],
    ['a quiet room raises the floor and lowers the gain', 0.01, [-20], [-40, -40, -40], (bars) => expect(bars[0]).toBe(0)],
    ['bands that are not numbers stay down', 0.5, [Number.NaN], [], (bars) => expect(bars.every((b) => b === 0)).toBe(true)],
  ])('%s', (_name, level, spectrum, earlier, check) => {
    const history = pushLevelHistory(earlier, levelDb(level));
    check(spectrumBars(level, spectrum, history));
  });

  it('keeps twenty levels', () => {
    let history: number[] = [];
    for (let i = 0; i < 25; i += 1) history = pushLevelHistory(history, i);
    expect(history).toEqual(Array.from({ length: 20 }, (_, i) => i + 5));
  });

  it('holds the peak for a second after it last rose, then falls to the current level', () => {
    let held = holdPeak(NO_PEAK, 0.8, 1000);
    expect(held.peak).toBe(0.8);
    held = holdPeak(held, 0.3, 1500);
    expect(held.peak).toBe(0.8);
    held = holdPeak(held, 0.9, 1900);
    expect(held).toEqual({ peak: 0.9, roseAt: 1900 });
    held = holdPeak(held, 0.2, 2899);
    expect(held.peak).toBe(0.9);
    held = holdPeak(held, 0.2, 2900);
    expect(held.peak).toBe(0.2);
    expect(holdPeak(NO_PEAK, 3, 0).peak).toBe(1);
  });
});

describe('progress estimates', () => {
  it.each<[string, number | null, number, number, number, { processed: number; total: number } | null, number | null]>([
    ['no value in the first 300 ms', null, 299, 10, 0.12, null, null],
    ['the estimate at 300 ms of a 10 s recording', null, 300, 10, 0.12, null, 0.9 * (1 - Math.exp(-300 / (1200 / 2.3)))],
    ['a short recording expects at least 400 ms', null, 400, 1, 0.12, null, 0.9 * (1 - Math.exp(-2.3))],
    ['the real share wins when it is ahead', null, 300, 10, 0.12, { processed: 4, total: 5 }, 0.8],
    ['the real share is at most 1', null, 300, 10, 0.12, { processed: 9, total: 5 }, 1],
    ['a total of 0 is no share', null, 300, 10, 0.12, { processed: 1, total: 0 }, 0.9 * (1 - Math.exp(-300 / (1200 / 2.3)))],
    ['the value never falls', 0.95, 300, 10, 0.12, null, 0.95],
  ])('transcription: %s', (_name, previous, elapsed, seconds, factor, progress, expected) => {
    const value = transcribeValue(previous, elapsed, seconds, factor, progress);
    if (expected === null) expect(value).toBeNull();
    else expect(value).toBeCloseTo(expected, 10);
  });

  it.each<[number, number, number, number]>([
    [0.12, 2400, 10, 0.7 * 0.12 + 0.3 * 0.24],
    [0.12, 100, 10, 0.7 * 0.12 + 0.3 * 0.01],
    [0.12, 600000, 10, 0.7 * 0.12 + 0.3 * 5],
    [0.12, 5000, 0, 0.12],
  ])('transcription factor %f after %i ms of a %i s recording', (k, elapsed, seconds, expected) => {
    expect(learnTranscribeFactor(k, elapsed, seconds)).toBeCloseTo(expected, 10);
  });

  it.each<[string, number, number, number, number, number, number]>([
    ['the first of three steps starts at 0', 0, 0, 3, 0, 2500, 0],
    ['the second of three steps, half way', 0, 1, 3, 1250, 2500, (1 + 0.9 * (1 - Math.exp(-1.15))) / 3],
    ['an index past the last counts as the last', 0, 7, 3, 0, 2500, 2 / 3],
    ['no steps counts as one', 0, 0, 0, 2500, 2500, 0.9 * (1 - Math.exp(-2.3))],
    ['the value never falls', 0.9, 0, 3, 0, 2500, 0.9],
  ])('steps: %s', (_name, previous, index, count, elapsed, time, expected) => {
    expect(stepValue(previous, index, count, elapsed, time)).toBeCloseTo(expected, 10);
  });

  it.each<[number, number, number]>([
    [2500, 1000, 0.7 * 2500 + 0.3 * 1000],
    [2500, 100, 0.7 * 2500 + 0.3 * 400],
    [2500, 90000, 0.7 * 2500 + 0.3 * 30000],
  ])('step time %i after a step of %i ms', (time, duration, expected) => {
    expect(learnStepTime(time, duration)).toBeCloseTo(expected, 10);
  });
});

describe('classic meter', () => {
  const lit = (meter: Meter) => meterCells(meter).flatMap((c, i) => (c.lit ? [i] : []));
  it.each<[string, Meter, (cells: ReturnType<typeof meterCells>) => void]>([
    ['level lights round(level · 40) cells', { mode: 'level', level: 0.5, peak: 0.5 }, (cells) => expect(cells.filter((c) => c.lit)).toHaveLength(20)],
    ['cells 35 to 39 are hot', { mode: 'level', level: 1, peak: 1 }, (cells) => expect(cells.flatMap((c, i) => (c.hot ? [i] : []))).toEqual([35, 36, 37, 38, 39])],
    ['a peak beyond the lit cells is marked', { mode: 'level', level: 0.25, peak: 0.7 }, (cells) => expect(cells.flatMap((c, i) => (c.peak ? [i] : []))).toEqual([28])],
    ['a peak inside the lit cells is not', { mode: 'level', level: 0.7, peak: 0.5 }, (cells) => expect(cells.some((c) => c.peak)).toBe(false)],
    ['a full peak marks the last cell', { mode: 'level', level: 0.1, peak: 1 }, (cells) => expect(cells[39]!.peak).toBe(true)],
    ['fill lights floor(value · 40) and marks the edge', { mode: 'fill', value: 0.26 }, (cells) => {
      expect(cells.filter((c) => c.lit)).toHaveLength(10);
      expect(cells.flatMap((c, i) => (c.edge ? [i] : []))).toEqual([10]);
    }],
    ['a still fill has no edge', { mode: 'fill', value: 0.5, still: true }, (cells) => expect(cells.some((c) => c.edge)).toBe(false)],
    ['a complete fill has no edge', { mode: 'fill', value: 1 }, (cells) => expect(cells.some((c) => c.edge)).toBe(false)],
    ['groups are separated by gaps', { mode: 'fill', value: 0.5, groups: 3 }, (cells) => expect(cells.flatMap((c, i) => (c.gap ? [i] : []))).toEqual([14, 27])],
    ['full lights all', { mode: 'full' }, (cells) => expect(cells.every((c) => c.lit)).toBe(true)],
    ['sweep animates every cell', { mode: 'sweep' }, (cells) => expect(cells.every((c) => c.sweep && !c.lit)).toBe(true)],
  ])('%s', (_name, meter, check) => {
    check(meterCells(meter));
  });

  it('select lights the group of the current index', () => {
    expect(lit({ mode: 'select', index: 1, groups: 3 })).toEqual(Array.from({ length: 13 }, (_, i) => i + 14));
    expect(lit({ mode: 'select', index: 11, groups: 12 })).toEqual([37, 38, 39]);
  });
});

describe('classic panel', () => {
  const input = (view: unknown, extra: Partial<PanelInput> = {}): PanelInput => {
    const snapshot = readFlowView(view)!;
    return {
      phase: snapshot.phase,
      context: snapshot.context,
      kind: barKindOf(snapshot.phase, snapshot.context),
      state: barStateOf(snapshot.phase),
      hotkey: 'RightCmd',
      detailsOpen: false,
      report: null,
      hasTarget: false,
      notices: [],
      page: 0,
      copied: null,
      retry: null,
      keyMissing: false,
      recordedSeconds: 0,
      level: 0,
      peak: 0,
      transcribe: null,
      step: 0,
      elapsedSeconds: 0,
      ...extra,
    };
  };
  const panel = (view: unknown, extra: Partial<PanelInput> = {}) => classicPanel(input(view, extra), en.t, 'RSuper');

  it('idle: ready with the spelled hotkey', () => {
    expect(panel(idle)).toMatchObject({ tone: 'idle', left: 'Ready', right: null, main: 'R Super — record', meter: { mode: 'off' }, buttons: [] });
    expect(panel(idle, { hotkey: '' }).main).toBe('Ready to record');
  });

  it('idle without a key: the warning and Configure', () => {
    expect(panel(idle, { keyMissing: true })).toMatchObject({ left: '! API key not set', leftWarn: true, right: 'LLM scenarios unavailable', rightWarn: true, buttons: [{ id: 'configure' }] });
  });

  it('a picker of the scenario kind with an empty roster says so first', () => {
    expect(panel({ ...picker, roster: { revision: 1, items: [] } })).toMatchObject({ tone: 'err', left: 'Error', right: 'Settings → Scenarios', main: '✕ No scenarios' });
  });

  it('a chosen scenario that left the roster', () => {
    expect(panel({ ...picker, scenarioId: 'gone' })).toMatchObject({ tone: 'err', left: 'Error', right: null, main: '✕ This scenario is no longer in the reel. Open it again.' });
  });

  it('picker: name, arrows, position and one cell group per item', () => {
    const p = panel(picker);
    expect(p).toMatchObject({ tone: 'voice', left: 'Choose a scenario', main: 'Причесать', readout: '2/3', arrows: { prevDisabled: false, nextDisabled: false }, meter: { mode: 'select', index: 1, groups: 3 } });
    expect(panel({ ...picker, scenarioId: 'voice-assistant' }).arrows).toEqual({ prevDisabled: true, nextDisabled: false });
  });

  it('a picker of 13 items fills instead of one group per item', () => {
    const items = Array.from({ length: 13 }, (_, i) => ({ id: `s${i}`, title: `S${i}`, icon: 'mic', preset: false }));
    expect(panel({ ...picker, roster: { revision: 1, items }, scenarioId: 's3' }).meter).toEqual({ mode: 'fill', value: 4 / 13, still: true });
    expect(panel({ ...picker, roster: { revision: 1, items: items.slice(0, 12) }, scenarioId: 's3' }).meter).toEqual({ mode: 'select', index: 3, groups: 12 });
  });

  it('a selection picker quotes the text', () => {
    expect(panel(selectionPicker)).toMatchObject({ tone: 'selection', left: '❝ выделенный текст', leftQuote: true, right: 'Selection', readout: '1/1' });
  });

  it('recording: dot, stop hint, partial text, clock and level', () => {
    expect(panel(recording, { recordedSeconds: 65, level: 0.4, peak: 0.6 })).toMatchObject({
      tone: 'work',
      left: 'Recording',
      leftDot: true,
      right: 'R Super — stop · Esc — cancel',
      main: 'сегодня хорошая погода',
      cursor: true,
      readout: '1:05',
      meter: { mode: 'level', level: 0.4, peak: 0.6 },
    });
    expect(panel({ ...recording, captureReady: false, partialTranscription: null }, { hotkey: '' })).toMatchObject({ leftDot: false, right: 'Space — stop · Esc — cancel', main: 'Причесать', readout: null, meter: { mode: 'off' } });
  });

  it('transcribing: a sweep, then the share in whole percent', () => {
    expect(panel(transcribing)).toMatchObject({ left: 'Transcribing…', right: null, meter: { mode: 'sweep' } });
    expect(panel(transcribing, { transcribe: 0.456 })).toMatchObject({ right: '45%', meter: { mode: 'fill', value: 0.456 } });
  });

  it('running two steps: the step, the clock, grouped fill and the skip button', () => {
    expect(panel(llmStep, { step: 0.6, elapsedSeconds: 7 })).toMatchObject({
      left: 'AI processing…',
      right: 'Step 2 of 2',
      readout: '2/2 · 0:07',
      meter: { mode: 'fill', value: 0.6, groups: 2 },
      buttons: [{ id: 'skip', label: 'Insert raw', title: 'Insert transcription without AI processing (RSuper)', disabled: false }],
    });
    expect(panel(llmStep, { retry: { attempt: 1, maxRetries: 3, sessionId: 7 } }).right).toBe('Retry 1/3…');
  });

  it('running one step of a selection scenario: a sweep and no skip button', () => {
    const one = { ...selectionPicker, phase: 'scenario_running', processorIndex: 0, processorCount: 1 };
    expect(panel(one, { elapsedSeconds: 3 })).toMatchObject({ right: 'Selection', readout: '0:03', meter: { mode: 'sweep' }, buttons: [] });
  });

  it('typing: the typed share', () => {
    expect(panel(typing)).toMatchObject({ left: 'Typing…', right: '22%', meter: { mode: 'fill', value: 5 / 23 } });
  });

  it('error: step, code, message, report rows and the buttons', () => {
    const closed = panel(failed, { hasTarget: true });
    expect(closed).toMatchObject({ tone: 'err', left: '✕ Scenario failed · step 2/2', right: 'engine.start_failed', meter: { mode: 'fill', value: 1, still: true, groups: 2 } });
    expect(closed.buttons.map((b) => b.id)).toEqual(['details', 'fix', 'retry', 'dismiss']);
    const open = panel({ ...failed, retryable: false }, { detailsOpen: true, report: 'Parlix 1.55.0\ncode: engine.start_failed\n\nstep: 2/2' });
    expect(open).toMatchObject({ right: 'Details', rows: ['Parlix 1.55.0', 'code: engine.start_failed', 'step: 2/2'] });
    expect(open.buttons.map((b) => b.id)).toEqual(['collapse', 'copy', 'dismiss']);
    expect(panel({ ...failed, activeScenario: null }).left).toBe('✕ Error');
  });

  it('the copied flash without a reason', () => {
    expect(panel(idle, { copied: { reason: null } })).toMatchObject({ tone: 'ok', left: 'Done', right: 'Clipboard', main: '✓ Copied to the clipboard', meter: { mode: 'full' } });
  });

  it('idle notices: one page at a time, the key page last with Configure', () => {
    const notices = idleNotices({ copiedReason: 'Copied: no paste access', hotkeyNotice: null, typingStopped: null, warningText: 'Low', keyMissing: true }, en.t);
    expect(notices.map((n) => n.text)).toEqual(['Copied: no paste access', 'Low', 'API key not set — LLM scenarios unavailable']);
    expect(panel(idle, { notices, page: 0 })).toMatchObject({ tone: 'warn', left: '! Attention', leftWarn: true, right: '1/3 ›', main: 'Copied: no paste access', meter: { mode: 'select', index: 0, groups: 3 }, buttons: [{ id: 'next', label: 'Next ›' }] });
    expect(panel(idle, { notices, page: 2 }).buttons.map((b) => b.id)).toEqual(['configure', 'next']);
    expect(idleNotices({ copiedReason: null, hotkeyNotice: null, typingStopped: 'Stopped', warningText: 'Low', keyMissing: false }, en.t).map((n) => n.text)).toEqual(['Stopped']);
    expect(idleNotices({ copiedReason: null, hotkeyNotice: null, typingStopped: null, warningText: null, keyMissing: true }, en.t)).toEqual([]);
  });
});

describe('missing API key', () => {
  const settings = (providers: unknown[], defaultProviderId = '') => normalizeSettings({ providers, defaultProviderId });
  it.each<[string, unknown[], string, boolean]>([
    ['no provider', [], '', true],
    ['a remote provider without a key', [{ id: 'p', apiKind: 'openaiCompatible', auth: 'missing' }], '', true],
    ['a remote provider with a key', [{ id: 'p', apiKind: 'openaiCompatible', auth: 'keySet' }], '', false],
    ['a local Ollama stores no key', [{ id: 'o', apiKind: 'ollamaLocal', auth: 'missing' }], '', false],
    ['the built-in engine stores no key', [{ id: 'local-engine', apiKind: 'localEngine', auth: 'missing' }], '', false],
    ['a ChatGPT sign-in', [{ id: 'c', apiKind: 'openaiCompatible', auth: 'ssoPending' }], '', false],
    ['the default provider counts, not the first', [{ id: 'a', apiKind: 'openaiCompatible', auth: 'keySet' }, { id: 'b', apiKind: 'anthropic', auth: 'missing' }], 'b', true],
    ['an unknown default falls back to the first', [{ id: 'a', apiKind: 'localEngine', auth: 'missing' }], 'zzz', false],
  ])('%s', (_name, providers, id, missing) => {
    const s = settings(providers, id);
    expect(apiKeyMissing(s.providers, s.defaultProviderId)).toBe(missing);
  });
});
