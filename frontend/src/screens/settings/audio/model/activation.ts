// Making a model the active one, and the note that says what the switch lost.
import type { Scenario } from '../../../../lib/scenarios';
import type { Settings } from '../../../../lib/settings';
import { save_configuration } from '../../../../shell/commands';
import type { SaveConfigurationPayload } from '../../../../shell/types';
import type { FlushSave } from '../../frame';
import { baseName, customId, type SpeechModelLists } from './rows';

// The stored settings must hold every pending change first: the save below writes the working
// copy with only `sttModelPath` marked dirty. Resolves false (nothing saved) when changes
// remained unsaved; a failed save throws.
export async function activateModelPath(
  path: string,
  context: { flushSave: FlushSave; settings: () => Settings; scenarios: () => Scenario[] },
  save: (payload: SaveConfigurationPayload) => Promise<unknown> = save_configuration,
): Promise<boolean> {
  if (!(await context.flushSave())) return false;
  await save({
    settings: { ...context.settings(), sttModelPath: { kind: 'configured', path } },
    scenarios: context.scenarios(),
    dirtySettingsKeys: ['sttModelPath'],
    scenariosDirty: false,
  });
  return true;
}

export interface SwitchNote {
  path: string;
  name: string;
  // Translation keys of the capabilities the new model lacks for the current settings.
  lost: string[];
  previousId: string;
  previousPath: string;
  previousName: string;
}

// The name a path goes by: its catalog entry's name (through the installed record), else the
// base name.
export function modelNameOf(path: string, lists: SpeechModelLists): string {
  const installed = lists.installed.find((m) => m.path === path);
  const entry = installed ? lists.catalog.find((e) => e.id === installed.id) : undefined;
  return entry?.name || baseName(path);
}

// The note after switching from `previousPath` to `path` (null when there was no previous
// model or it is the same one).
export function switchNote(previousPath: string, path: string, modelId: string, lists: SpeechModelLists, settings: Settings, name?: string): SwitchNote | null {
  if (!previousPath || previousPath === path) return null;
  const caps = lists.capabilities[modelId] ?? {};
  const lost: string[] = [];
  if (settings.sttLanguage !== 'auto' && caps.speech_language === 'unsupported') lost.push('settings.audio.capability.speech_language');
  if (settings.sttDecodeSpeed !== 0 && caps.decode_speed === 'unsupported') lost.push('settings.audio.capability.decode_speed');
  if (settings.sttHotwordsBiasingEnabled && settings.sttTermEntries.length > 0 && caps.term_hints === 'unsupported') lost.push('settings.audio.capability.term_hints');
  const previous = lists.installed.find((m) => m.path === previousPath);
  return {
    path,
    name: name || modelNameOf(path, lists),
    lost,
    previousId: previous?.id ?? customId(previousPath),
    previousPath,
    previousName: modelNameOf(previousPath, lists),
  };
}
