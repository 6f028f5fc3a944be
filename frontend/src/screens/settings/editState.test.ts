// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { builtinScenarios } from '../../lib/scenarios';
import { normalizeSettings, type Settings } from '../../lib/settings';
import { changeScenarios, changeSettings, emptyEditState, finishPass, payloadOf, startPass, takeOver, withLoginItem, type EditState } from './editState';

const base = normalizeSettings({ recordingHotkey: 'Ctrl+Space', snapEnabled: true, launchAtLogin: false });
const scenarios = builtinScenarios();
const loaded = (): EditState => takeOver(emptyEditState(base), { settings: base, scenarios });
const incoming = (change: Partial<Settings>) => ({ settings: { ...base, ...change }, scenarios: scenarios.slice(1) });

describe('taking over a configuration', () => {
  it('takes everything the first time and marks the state loaded', () => {
    const state = loaded();
    expect(state.loaded).toBe(true);
    expect(state.settings).toEqual(base);
    expect(state.scenarios.map((s) => s.id)).toEqual(scenarios.map((s) => s.id));
  });

  it.each<[string, (s: EditState) => EditState, Partial<Settings>, Partial<Settings>, number]>([
    // name, local edits, incoming change, expected working values, expected scenario count
    ['clean: every key but launchAtLogin, and the scenarios', (s) => s, { snapEnabled: false, launchAtLogin: true }, { snapEnabled: false, launchAtLogin: false }, scenarios.length - 1],
    ['dirty: the dirty key stays, the others come in, the scenarios stay', (s) => changeSettings(s, { snapEnabled: false }), { snapEnabled: true, hideFromDock: true, launchAtLogin: true }, { snapEnabled: false, hideFromDock: true, launchAtLogin: false }, scenarios.length],
    ['dirty by scenarios only: settings keys come in, the scenarios stay', (s) => changeScenarios(s, s.scenarios), { typingDelivery: true }, { typingDelivery: true }, scenarios.length],
  ])('%s', (_name, edit, change, expected, count) => {
    const state = takeOver(edit(loaded()), incoming(change));
    expect(state.settings).toMatchObject(expected);
    expect(state.scenarios).toHaveLength(count);
  });

  it('keeps the state itself when nothing differs, so the tabs do not re-render', () => {
    const state = loaded();
    expect(takeOver(state, { settings: { ...base }, scenarios: JSON.parse(JSON.stringify(scenarios)) })).toBe(state);
    const answered = withLoginItem(state, true);
    expect(takeOver(answered, { settings: base, scenarios })).toBe(answered);
  });

  it('writes the login item answer without making it a change', () => {
    const state = withLoginItem(loaded(), true);
    expect(state.settings.launchAtLogin).toBe(true);
    expect(state.dirty).toBe(false);
    expect(state.dirtyKeys.size).toBe(0);
  });
});

describe('save passes', () => {
  it('sends the whole record, the whole list and the changed keys', () => {
    const state = changeSettings(changeSettings(loaded(), { snapEnabled: false }), { hideFromDock: true });
    expect(payloadOf(startPass(state))).toEqual({ settings: state.settings, scenarios: state.scenarios, dirtySettingsKeys: ['snapEnabled', 'hideFromDock'], scenariosDirty: false });
    expect(payloadOf(startPass(changeScenarios(state, state.scenarios))).scenariosDirty).toBe(true);
  });

  it.each<[string, (s: EditState) => EditState, string[], boolean, boolean]>([
    // name, change during the call, dirty keys left, scenarios still dirty, still dirty
    ['nothing changed: all clean', (s) => s, [], false, false],
    ['another key changed: only it is left', (s) => changeSettings(s, { typingDelivery: true }), ['typingDelivery'], false, true],
    ['a sent key changed again: it is left', (s) => changeSettings(s, { snapEnabled: true }), ['snapEnabled'], false, true],
    ['the scenarios changed again: they are left', (s) => changeScenarios(s, s.scenarios), [], true, true],
  ])('%s', (_name, during, keys, scenariosDirty, dirty) => {
    const before = changeScenarios(changeSettings(loaded(), { snapEnabled: false }), loaded().scenarios);
    const pass = startPass(before);
    const after = finishPass(during(before), pass);
    expect([...after.dirtyKeys.keys()]).toEqual(keys);
    expect(after.scenarioGeneration !== null).toBe(scenariosDirty);
    expect(after.dirty).toBe(dirty);
  });

  it('tells a pass when launchAtLogin is among its keys', () => {
    expect(startPass(changeSettings(loaded(), { launchAtLogin: true })).launchAtLoginDirty).toBe(true);
    expect(startPass(changeSettings(loaded(), { snapEnabled: false })).launchAtLoginDirty).toBe(false);
  });
});
