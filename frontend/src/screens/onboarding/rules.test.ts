// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { followFlow, missingHotkeyKeys, modelStatus, needsAutomaticCheck, nextStep, outcome, previousStep, progressOf, type ModelStatus, type Outcome, type Step } from './rules';

describe('model status', () => {
  it.each([
    ['', null, 'missing'],
    ['', { path: '', status: 'ok' as const }, 'missing'],
    ['/m/a', null, 'unknown'],
    ['/m/a', { path: '/m/a', status: 'checking' as const }, 'checking'],
    ['/m/a', { path: '/m/a', status: 'ok' as const }, 'ok'],
    ['/m/a', { path: '/m/a', status: 'failed' as const }, 'failed'],
    // A check of another model says nothing about this one.
    ['/m/b', { path: '/m/a', status: 'ok' as const }, 'unknown'],
  ])('active %j, check %j: %s', (active, check, expected) => {
    expect(modelStatus(active, check)).toBe(expected);
  });
});

describe('outcome', () => {
  const cases: [string, ModelStatus, ('microphone' | 'inputMonitoring')[] | null, string, string | null, Outcome][] = [
    ['no model', 'missing', [], '', null, 'incomplete'],
    ['a failed check', 'failed', [], '/m/a', '/m/a', 'incomplete'],
    ['a missing permission', 'ok', ['inputMonitoring'], '/m/a', '/m/a', 'incomplete'],
    ['a missing permission before the model is known', 'unknown', ['microphone'], '/m/a', null, 'incomplete'],
    ['permissions not known yet', 'ok', null, '/m/a', '/m/a', 'checking'],
    ['the model being checked', 'checking', [], '/m/a', null, 'checking'],
    ['the model not checked yet', 'unknown', [], '/m/a', null, 'checking'],
    ['ok and confirmed for this model', 'ok', [], '/m/a', '/m/a', 'confirmed'],
    ['ok without a trial', 'ok', [], '/m/a', null, 'unconfirmed'],
    // The confirmation belongs to the model it was made with.
    ['ok, confirmed with another model', 'ok', [], '/m/b', '/m/a', 'unconfirmed'],
  ];
  it.each(cases)('%s', (_name, model, missingPermissions, activePath, confirmedPath, expected) => {
    expect(outcome({ model, missingPermissions, activePath, confirmedPath })).toBe(expected);
  });
});

describe('navigation', () => {
  it.each([
    ['welcome', 'ok', 'permissions', 'welcome'],
    ['permissions', 'ok', 'model', 'welcome'],
    ['model', 'missing', 'try', 'permissions'],
    ['try', 'ok', 'done', 'model'],
    ['done', 'ok', 'done', 'try'],
    ['done', 'failed', 'done', 'model'],
    ['done', 'missing', 'done', 'model'],
    ['done', 'checking', 'done', 'model'],
  ] as [Step, ModelStatus, Step, Step][])('from %s with the model %s: next %s, back %s', (step, model, next, back) => {
    expect(nextStep(step)).toBe(next);
    expect(previousStep(step, model)).toBe(back);
  });

  it('checks the model on its own only on the model, try and done pages, while nothing settles it', () => {
    expect(needsAutomaticCheck('model', 'unknown', false)).toBe(true);
    expect(needsAutomaticCheck('done', 'unknown', false)).toBe(true);
    expect(needsAutomaticCheck('permissions', 'unknown', false)).toBe(false);
    expect(needsAutomaticCheck('try', 'unknown', true)).toBe(false);
    expect(needsAutomaticCheck('try', 'ok', false)).toBe(false);
  });
});

describe('hotkey keys the keyboard lacks', () => {
  it('names the hotkeys whose keys the map has no key for', () => {
    // A laptop without a right Super key: the default recording hotkey cannot fire.
    expect(missingHotkeyKeys('RightCmd', 'RightOption', [['RightCmd'], []])).toEqual([{ role: 'dictation', hotkey: 'RightCmd', keys: ['RightCmd'] }]);
    expect(missingHotkeyKeys('RightCmd', 'Cmd+K', [['RightCmd'], ['Cmd']])).toHaveLength(2);
    expect(missingHotkeyKeys('RightCmd', 'RightOption', [[], []])).toEqual([]);
    // No hotkey set, or an answer of another shape: nothing to say.
    expect(missingHotkeyKeys('', 'RightOption', [['RightCmd'], []])).toEqual([]);
    expect(missingHotkeyKeys('RightCmd', 'RightOption', null)).toEqual([]);
  });
});

describe('trial flow', () => {
  const start = { phase: 'idle', error: null };
  it('keeps an error until a recording of another session starts', () => {
    let flow = followFlow(start, { phase: 'recording_for_scenario', sessionId: 1 });
    expect(flow).toEqual({ phase: 'recording_for_scenario', error: null });
    flow = followFlow(flow, { phase: 'error', sessionId: 1, errorMsg: 'Speech-to-text: no model' });
    expect(flow.error).toEqual({ sessionId: 1, text: 'Speech-to-text: no model' });
    flow = followFlow(flow, { phase: 'idle', sessionId: 1 });
    expect(flow.error).not.toBeNull();
    flow = followFlow(flow, { phase: 'recording_for_scenario', sessionId: 1 });
    expect(flow.error).not.toBeNull();
    flow = followFlow(flow, { phase: 'recording_for_scenario', sessionId: 2 });
    expect(flow).toEqual({ phase: 'recording_for_scenario', error: null });
    expect(followFlow(flow, 'garbage')).toBe(flow);
  });
});

describe('downloads', () => {
  it('reads the progress of a speech model in the picker form', () => {
    expect(progressOf({ model_id: 'm', bytes_downloaded: 5, total_bytes: 10, progress: 50, phase: 'downloading', kind: 'stt' })).toEqual({
      modelId: 'm',
      bytesDownloaded: 5,
      totalBytes: 10,
      progress: 50,
      phase: 'downloading',
    });
    expect(progressOf({ model_id: 'm', kind: 'llm' })).toBeNull();
    expect(progressOf({ progress: 1 })).toBeNull();
  });
});
