// What the sub-tabs receive of the active model.
import type { ActiveSpeechModel, CapabilityState } from './subTabs';
import { baseName, buildRows, capabilityKey, sizeLabel, type SpeechModelLists } from './model/rows';

const ALTERNATIVE_CAPABILITIES = ['speech_language', 'decode_speed', 'term_hints'] as const;

export function activeSpeechModel(lists: SpeechModelLists, customPaths: readonly string[], activePath: string): ActiveSpeechModel {
  const alternatives: Partial<Record<(typeof ALTERNATIVE_CAPABILITIES)[number], string>> = {};
  for (const capability of ALTERNATIVE_CAPABILITIES) {
    const entry = lists.catalog.find((e) => lists.capabilities[e.id]?.[capability] === 'supported');
    if (entry) alternatives[capability] = entry.name || entry.id;
  }
  if (!activePath) return { path: '', capabilities: null, name: '', chip: '', languages: [], alternatives };
  const row = buildRows(lists, customPaths, activePath, 'en').find((r) => r.path === activePath);
  const capabilities: Readonly<Record<string, CapabilityState>> | null = row ? lists.capabilities[capabilityKey(row)] ?? null : null;
  return {
    path: activePath,
    capabilities,
    name: row?.entry?.name || row?.name || baseName(activePath),
    chip: row?.entry ? sizeLabel(row.entry) : '',
    languages: row?.entry?.languages ?? [],
    alternatives,
  };
}
