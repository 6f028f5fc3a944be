import { normalizeSettings, type Settings } from '../lib/settings';
import { isObject, own, put } from '../lib/json';
import type { ConfigApplyResult } from './types';
import { get_configuration_snapshot, save_configuration } from './commands';

// Saves single settings outside the settings window's own save cycle.
export async function saveSettingsPartially(changes: Partial<Settings>): Promise<ConfigApplyResult> {
  const snapshot = await get_configuration_snapshot();
  const settings = normalizeSettings(snapshot);
  const keys = Object.keys(changes);
  for (const key of keys) put(settings as unknown as Record<string, unknown>, key, (changes as Record<string, unknown>)[key]);
  const scenarios = isObject(snapshot) ? own(snapshot, 'scenarios') : undefined;
  return save_configuration({
    settings,
    scenarios: Array.isArray(scenarios) ? scenarios : [],
    dirtySettingsKeys: keys,
    scenariosDirty: false,
  });
}
