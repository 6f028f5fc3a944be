// The settings window's edit state: working copies of the settings and the scenario list, and
// the bookkeeping that decides which keys a save sends and which a finished save may forget.
// Pure functions over plain data; `editor.ts` runs them.
import { normalizeScenarios, type Scenario } from '../../lib/scenarios';
import type { Settings } from '../../lib/settings';
import { put } from '../../lib/json';
import type { SaveConfigurationPayload } from '../../shell/types';

export interface EditState {
  settings: Settings;
  scenarios: Scenario[];
  loaded: boolean;
  dirty: boolean;
  // Raised by every local change.
  generation: number;
  // For each key changed since the last save: the generation of its latest change.
  dirtyKeys: ReadonlyMap<string, number>;
  // The generation of the latest scenario change since the last save.
  scenarioGeneration: number | null;
  lastDeleted: Scenario | null;
}

// What one pass of a save sends, remembered so that the pass can tell afterwards what changed
// while it ran.
export interface SavePass {
  generation: number;
  settings: Settings;
  scenarios: Scenario[];
  dirtyKeys: ReadonlyMap<string, number>;
  scenarioGeneration: number | null;
  launchAtLoginDirty: boolean;
}

export interface IncomingConfig {
  settings: Settings;
  scenarios: Scenario[];
}

// The login item's own answer is the truth for this key; a stored value never replaces it.
const LOGIN_ITEM_KEY = 'launchAtLogin';

export function emptyEditState(settings: Settings): EditState {
  return { settings, scenarios: [], loaded: false, dirty: false, generation: 0, dirtyKeys: new Map(), scenarioGeneration: null, lastDeleted: null };
}

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Takes a configuration from outside into the edit state. Nothing that serialises the same is
// replaced, and the state itself comes back unchanged when nothing was, so an unchanged
// configuration does not re-render the tabs.
export function takeOver(state: EditState, incoming: IncomingConfig): EditState {
  if (!state.loaded) {
    return { ...state, settings: incoming.settings, scenarios: normalizeScenarios(incoming.scenarios), loaded: true };
  }
  let settings: Settings | null = null;
  const working = state.settings as unknown as Record<string, unknown>;
  const next = incoming.settings as unknown as Record<string, unknown>;
  for (const key of Object.keys(next)) {
    if (key === LOGIN_ITEM_KEY) continue;
    if (state.dirty && state.dirtyKeys.has(key)) continue;
    if (same(working[key], next[key])) continue;
    if (!settings) settings = { ...state.settings };
    put(settings as unknown as Record<string, unknown>, key, next[key]);
  }
  const scenarios = !state.dirty && !same(state.scenarios, incoming.scenarios) ? incoming.scenarios : null;
  if (!settings && !scenarios) return state;
  return { ...state, settings: settings ?? state.settings, scenarios: scenarios ?? state.scenarios };
}

// The login item's answer, written into the working copy without making it a change.
export function withLoginItem(state: EditState, enabled: boolean): EditState {
  if (state.settings.launchAtLogin === enabled) return state;
  return { ...state, settings: { ...state.settings, launchAtLogin: enabled } };
}

export function changeSettings(state: EditState, change: Partial<Settings>): EditState {
  const keys = Object.keys(change);
  if (keys.length === 0) return state;
  const generation = state.generation + 1;
  const dirtyKeys = new Map(state.dirtyKeys);
  const settings = { ...state.settings };
  for (const key of keys) {
    dirtyKeys.set(key, generation);
    put(settings as unknown as Record<string, unknown>, key, (change as Record<string, unknown>)[key]);
  }
  return { ...state, settings, dirty: true, generation, dirtyKeys };
}

export function changeScenarios(state: EditState, scenarios: Scenario[], lastDeleted: Scenario | null = state.lastDeleted): EditState {
  const generation = state.generation + 1;
  return { ...state, scenarios, lastDeleted, dirty: true, generation, scenarioGeneration: generation };
}

export function startPass(state: EditState): SavePass {
  return {
    generation: state.generation,
    settings: state.settings,
    scenarios: state.scenarios,
    dirtyKeys: new Map(state.dirtyKeys),
    scenarioGeneration: state.scenarioGeneration,
    launchAtLoginDirty: state.dirtyKeys.has(LOGIN_ITEM_KEY),
  };
}

export function payloadOf(pass: SavePass): SaveConfigurationPayload {
  return {
    settings: pass.settings,
    scenarios: pass.scenarios,
    dirtySettingsKeys: [...pass.dirtyKeys.keys()],
    scenariosDirty: pass.scenarioGeneration !== null,
  };
}

// After a pass was saved: everything is clean when nothing changed during the call; otherwise
// only what the pass sent and nobody changed since is forgotten, and the rest goes out in the
// next pass.
export function finishPass(state: EditState, pass: SavePass): EditState {
  if (state.generation === pass.generation) {
    return { ...state, dirty: false, dirtyKeys: new Map(), scenarioGeneration: null };
  }
  const dirtyKeys = new Map(state.dirtyKeys);
  for (const [key, generation] of pass.dirtyKeys) {
    if (dirtyKeys.get(key) === generation) dirtyKeys.delete(key);
  }
  const scenarioGeneration = state.scenarioGeneration === pass.scenarioGeneration ? null : state.scenarioGeneration;
  return { ...state, dirtyKeys, scenarioGeneration };
}
