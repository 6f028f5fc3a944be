// The three speech-model lists as the picker reads them: fetched together, normalised from the
// commands' answers, kept in the window's shared cache and fetched again on every
// "stt-models-updated" event.
import { useCallback, useEffect, useRef, useState } from 'react';
import { get_stt_downloaded_models_cmd, get_stt_model_capabilities_cmd, get_stt_models_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { useAppEvent } from '../../../../shell/events';
import { logger } from '../../../../shell/logger';
import { setSttModelCache, sttModelCache, type SttModelCache } from '../../../../shell/prewarm';
import type { CapabilityState } from '../subTabs';
import type { CapabilityMap, InstalledSttModel, SpeechModelLists, SttCatalogModel } from './rows';

type Loose = Record<string, unknown>;

const isObject = (v: unknown): v is Loose => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const numberOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

export function normaliseCatalogEntry(raw: unknown): SttCatalogModel | null {
  if (!isObject(raw) || typeof raw.id !== 'string' || raw.id === '') return null;
  const revision = numberOrNull(raw.artifact_revision);
  const count = raw.language_count_label;
  return {
    id: raw.id,
    name: text(raw.name),
    description: text(raw.description),
    sizeMb: numberOrNull(raw.size_mb),
    quantization: text(raw.quantization),
    languages: Array.isArray(raw.languages) ? raw.languages.filter((c): c is string => typeof c === 'string' && c !== '') : [],
    languageCountLabel: typeof count === 'number' ? String(count) : text(count),
    recommended: raw.recommended === true,
    accuracy: numberOrNull(raw.accuracy),
    speed: numberOrNull(raw.speed),
    metricsUrl: text(raw.metrics_url),
    referenceModel: text(raw.reference_model),
    outputBehavior: text(raw.output_behavior),
    sha256: text(raw.sha256),
    artifactRevision: revision ?? 1,
  };
}

// Recommended entries first, the others keeping their order.
export function normaliseCatalog(raw: unknown): SttCatalogModel[] {
  const list = (Array.isArray(raw) ? raw : []).map(normaliseCatalogEntry).filter((e): e is SttCatalogModel => e !== null);
  return [...list.filter((e) => e.recommended), ...list.filter((e) => !e.recommended)];
}

export function normaliseInstalled(raw: unknown): InstalledSttModel[] {
  if (!Array.isArray(raw)) return [];
  return raw
    .filter((m): m is Loose => isObject(m) && typeof m.id === 'string' && typeof m.path === 'string')
    .map((m) => ({ id: m.id as string, path: m.path as string, installedSha256: typeof m.installedSha256 === 'string' && m.installedSha256 ? m.installedSha256 : null }));
}

const STATES = new Set<CapabilityState>(['supported', 'unsupported', 'unverified']);

export function normaliseCapabilities(raw: unknown): CapabilityMap {
  const out: Record<string, Record<string, CapabilityState>> = {};
  if (!isObject(raw)) return out;
  for (const [model, caps] of Object.entries(raw)) {
    if (!isObject(caps)) continue;
    const entry: Record<string, CapabilityState> = {};
    for (const [name, state] of Object.entries(caps)) if (STATES.has(state as CapabilityState)) entry[name] = state as CapabilityState;
    out[model] = entry;
  }
  return out;
}

export function listsFromCache(cache: SttModelCache | null): SpeechModelLists | null {
  if (!cache) return null;
  return { catalog: normaliseCatalog(cache.available), installed: normaliseInstalled(cache.downloaded), capabilities: normaliseCapabilities(cache.capabilities) };
}

// Fetches the three lists in parallel and stores them in the shared cache. Fails as a whole.
export async function loadSpeechModelLists(): Promise<SpeechModelLists> {
  const [available, downloaded, capabilities] = await Promise.all([get_stt_models_cmd(), get_stt_downloaded_models_cmd(), get_stt_model_capabilities_cmd()]);
  const lists: SpeechModelLists = {
    catalog: normaliseCatalog(available),
    installed: normaliseInstalled(downloaded),
    capabilities: normaliseCapabilities(capabilities ?? {}),
  };
  setSttModelCache({ available: lists.catalog.map((e) => ({ ...rawEntry(e) })), downloaded: lists.installed, capabilities: lists.capabilities as Record<string, Record<string, unknown>> });
  return lists;
}

// The cache holds the commands' own record forms, so another screen reading it finds them.
function rawEntry(e: SttCatalogModel): { id: string; recommended: boolean; [member: string]: unknown } {
  return {
    id: e.id,
    name: e.name,
    description: e.description,
    size_mb: e.sizeMb,
    quantization: e.quantization,
    languages: e.languages,
    language_count_label: e.languageCountLabel,
    recommended: e.recommended,
    accuracy: e.accuracy,
    speed: e.speed,
    metrics_url: e.metricsUrl,
    reference_model: e.referenceModel,
    output_behavior: e.outputBehavior,
    sha256: e.sha256,
    artifact_revision: e.artifactRevision,
  };
}

export interface SpeechModelListsState {
  lists: SpeechModelLists;
  // The last failed fetch's error text, '' after a successful one.
  error: string;
  // True once a fetch answered (or the cache held the lists).
  loaded: boolean;
  // Fetches again; resolves with the new lists, or the previous ones when the fetch failed.
  refresh: () => Promise<SpeechModelLists>;
}

// The lists for a screen: starts from the shared cache, fetches on mount and on every
// "stt-models-updated". A failed fetch keeps the previous lists. Only the newest fetch applies.
export function useSpeechModelLists(): SpeechModelListsState {
  const initial = listsFromCache(sttModelCache());
  const [lists, setLists] = useState<SpeechModelLists>(initial ?? { catalog: [], installed: [], capabilities: {} });
  const [error, setError] = useState('');
  const [loaded, setLoaded] = useState(initial !== null);
  const latest = useRef(lists);
  const generation = useRef(0);
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const next = await loadSpeechModelLists();
      if (mounted.current && mine === generation.current) {
        latest.current = next;
        setLists(next);
        setError('');
        setLoaded(true);
      }
      return next;
    } catch (e) {
      const message = errorText(e);
      logger.error(`[models] failed to refresh STT models: ${message}`);
      if (mounted.current && mine === generation.current) {
        setError(message);
        setLoaded(true);
      }
      return latest.current;
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    return () => {
      mounted.current = false;
    };
  }, [refresh]);

  useAppEvent('stt-models-updated', () => void refresh());

  return { lists, error, loaded, refresh };
}
