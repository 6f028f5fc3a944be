// The entry view's records and the rules over them: which recognition is shown, which ones are
// usable, labels and meta lines, provider texts, and the comparison's presets.
import { asObject, isNumber, isText } from '../../../../lib/json';
import { list, readApp, readStored, text, type SourceApp, type Stored } from '../records';
import { letterOf, modelName, type ModelNames } from './marks';

const num = (v: unknown): number | null => (isNumber(v) ? v : null);

export interface SttParams {
  modelId: string;
  modelName: string | null;
  engine: string | null;
  provider: string | null;
  language: string;
  decode: string | null;
  decodeSpeed: number;
  decodeMode: string | null;
  hints: boolean;
  hintsCount: number | null;
  enhancement: boolean;
  vad: boolean;
  chunking: boolean;
  itnApplied: boolean;
  dictionaryApplied: boolean;
  fallback: boolean;
}

export interface Recognition {
  id: string;
  origin: string;
  status: string;
  text: string | null;
  rawText: string | null;
  lowConfidence: string[];
  errorCode: string | null;
  createdAtMs: number;
  params: SttParams;
  metrics: { sttMs: number | null; postprocessMs: number | null; doubtful: number | null };
}

export interface Run {
  id: string;
  recognitionId: string | null;
  scenario: { id: string; title: string; processors: { providerId: string; model: string }[] };
  status: string;
  result: string | null;
  startedAtMs: number;
  durationMs: number | null;
  origin: string;
  llm: { providerId: string; model: string; durationMs: number | null }[];
  warning: string | null;
  errorCode: string | null;
  errorMessage: string | null;
}

export interface Entry {
  id: string;
  app: SourceApp;
  appVersion: string | null;
  startedAtMs: number;
  durationMs: number;
  stored: Stored;
  audio: { bytes: number; missing: boolean } | null;
  selection: { text: string | null; chars: number } | null;
  capture: { backend: string | null; interrupted: boolean; policy: unknown };
  recognitions: Recognition[];
  runs: Run[];
}

export interface EntryAnswer {
  entry: Entry;
  ephemeral: string[];
  jobs: { rowId: string; jobId: number }[];
}

function readParams(v: unknown): SttParams {
  const p = asObject(v);
  return {
    modelId: text(p.modelId) ?? '',
    modelName: text(p.modelName),
    engine: text(p.engine),
    provider: text(p.provider),
    language: text(p.language) ?? 'auto',
    decode: text(p.decode),
    decodeSpeed: num(p.decodeSpeed) ?? 0,
    decodeMode: text(p.decodeMode),
    hints: p.hints === true,
    hintsCount: num(p.hintsCount),
    enhancement: p.enhancement === true,
    vad: p.vad !== false,
    chunking: p.chunking !== false,
    itnApplied: p.itnApplied !== false,
    dictionaryApplied: p.dictionaryApplied === true,
    fallback: p.fallback === true,
  };
}

export function readEntryAnswer(v: unknown): EntryAnswer {
  const o = asObject(v);
  const e = asObject(o.entry);
  const audio = e.audio && typeof e.audio === 'object' ? asObject(e.audio) : null;
  const selection = e.selection && typeof e.selection === 'object' ? asObject(e.selection) : null;
  const capture = asObject(e.capture);
  return {
    entry: {
      id: text(e.id) ?? '',
      app: readApp(e.app),
      appVersion: text(e.appVersion),
      startedAtMs: num(e.startedAtMs) ?? 0,
      durationMs: num(e.durationMs) ?? 0,
      stored: readStored(e.stored),
      audio: audio ? { bytes: num(audio.bytes) ?? 0, missing: audio.missing === true } : null,
      selection: selection ? { text: text(selection.text), chars: num(selection.chars) ?? 0 } : null,
      capture: { backend: text(capture.backend), interrupted: capture.interrupted === true, policy: capture.policy ?? null },
      recognitions: list(e.recognitions).map((r) => {
        const metrics = asObject(r.metrics);
        return {
          id: text(r.id) ?? '',
          origin: text(r.origin) ?? 'live',
          status: text(r.status) ?? 'failed',
          text: text(r.text),
          rawText: text(r.rawText),
          lowConfidence: Array.isArray(r.lowConfidence) ? r.lowConfidence.filter(isText) : [],
          errorCode: text(r.errorCode),
          createdAtMs: num(r.createdAtMs) ?? 0,
          params: readParams(r.params),
          metrics: { sttMs: num(metrics.sttMs), postprocessMs: num(metrics.postprocessMs), doubtful: num(metrics.doubtful) },
        };
      }),
      runs: list(e.runs).map((r) => {
        const scenario = asObject(r.scenario);
        const pipeline = asObject(scenario.pipeline);
        return {
          id: text(r.id) ?? '',
          recognitionId: text(r.recognitionId),
          scenario: {
            id: text(scenario.id) ?? '',
            title: text(scenario.title) ?? '',
            processors: list(pipeline.processors).map((p) => ({ providerId: text(p.providerId) ?? '', model: text(p.model) ?? '' })),
          },
          status: text(r.status) ?? 'failed',
          result: text(r.result),
          startedAtMs: num(r.startedAtMs) ?? 0,
          durationMs: num(r.durationMs),
          origin: text(r.origin) ?? 'live',
          llm: list(r.llm).map((c) => ({ providerId: text(c.providerId) ?? '', model: text(c.model) ?? '', durationMs: num(c.durationMs) })),
          warning: text(r.warning),
          errorCode: text(r.errorCode),
          errorMessage: text(r.errorMessage),
        };
      }),
    },
    ephemeral: Array.isArray(o.ephemeral) ? o.ephemeral.filter(isText) : [],
    jobs: list(o.jobs)
      .filter((j) => isText(j.rowId) && isNumber(j.jobId))
      .map((j) => ({ rowId: j.rowId as string, jobId: j.jobId as number })),
  };
}

export function audioReadable(entry: Entry): boolean {
  return entry.stored.audio && entry.audio !== null && !entry.audio.missing;
}

export function usable(r: Recognition): boolean {
  return r.status === 'ok' && (r.text ?? '').trim() !== '';
}

export function letterFor(entry: Entry, recognitionId: string | null): string {
  const index = entry.recognitions.findIndex((r) => r.id === recognitionId);
  return index < 0 ? '?' : letterOf(index);
}

// The recognition of the open run; else the one picked; else, for an entry without stored text,
// the last one whose text is kept for this visit only; else the first.
export function shownRecognition(answer: EntryAnswer, openRun: Run | null, pickedId: string | null): Recognition | null {
  const { entry } = answer;
  const byId = (id: string | null) => entry.recognitions.find((r) => r.id === id) ?? null;
  if (openRun?.recognitionId) {
    const r = byId(openRun.recognitionId);
    if (r) return r;
  }
  const picked = byId(pickedId);
  if (picked) return picked;
  if (!entry.stored.text) {
    const ephemeral = [...entry.recognitions].reverse().find((r) => answer.ephemeral.includes(r.id));
    if (ephemeral) return ephemeral;
  }
  return entry.recognitions[0] ?? null;
}

// The recognition whose options the take-over uses: the one picked, else the last usable one.
export function defaultsRecognition(entry: Entry, pickedId: string | null): Recognition | null {
  const picked = entry.recognitions.find((r) => r.id === pickedId);
  if (picked) return picked;
  return [...entry.recognitions].reverse().find(usable) ?? null;
}

export function switchedOff(params: SttParams): string[] {
  const out: string[] = [];
  if (!params.hints) out.push('settings.history.retx.no_hints');
  if (!params.enhancement) out.push('settings.history.retx.no_enhancement');
  if (!params.vad) out.push('settings.history.retx.no_vad');
  if (!params.chunking) out.push('settings.history.retx.no_chunking');
  if (!params.itnApplied) out.push('settings.history.retx.no_postprocess');
  return out;
}

type T = (key: string, options?: Record<string, unknown>) => string;

export function recognitionLabel(entry: Entry, r: Recognition, catalog: ModelNames, t: T, inPicker = false): string {
  const live = inPicker && r.origin === 'live' ? `${t('settings.history.entry.rec_live')}, ` : '';
  return `${letterFor(entry, r.id)} · ${live}${modelName(r.params, catalog)}`;
}

export function secondsText(ms: number | null, digits: number, t: T, locale: string): string | null {
  if (ms === null) return null;
  const value = new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(ms / 1000);
  return t('settings.history.entry.seconds', { value });
}

export function recognitionMeta(r: Recognition, t: T, locale: string): string {
  return [
    t(r.origin === 'live' ? 'settings.history.entry.rec_live' : 'settings.history.entry.origin_history'),
    secondsText(r.metrics.sttMs, 2, t, locale),
    r.lowConfidence.length > 0 ? t('settings.history.entry.doubt_count', { count: r.lowConfidence.length }) : null,
    ...switchedOff(r.params).map((k) => t(k)),
  ]
    .filter(Boolean)
    .join(' · ');
}

// The distinct provider and model pairs the run's calls used, else the pair all its steps share.
// Providers are named as the AI tab names them; one no longer configured keeps its id.
export function runProviderText(run: Run, providerNames: Readonly<Record<string, string>> = {}): string | null {
  const name = (id: string) => providerNames[id] || id;
  const pairs = [...new Set(run.llm.map((c) => `${name(c.providerId)} · ${c.model}`))];
  if (pairs.length > 0) return pairs.join(', ');
  const steps = [...new Set(run.scenario.processors.map((p) => `${name(p.providerId)} · ${p.model}`))];
  return steps.length === 1 ? steps[0]! : null;
}

// The override a retry sends: the run's one provider and model when every step used them.
export function retryOverride(run: Run): { providerId: string; model: string } | null {
  const calls = run.llm.length > 0 ? run.llm : run.scenario.processors;
  const pairs = new Set(calls.map((c) => `${c.providerId}\u0000${c.model}`));
  if (pairs.size !== 1) return null;
  const [providerId, model] = [...pairs][0]!.split('\u0000') as [string, string];
  return providerId ? { providerId, model } : null;
}

export function runMeta(run: Run, t: T, locale: string): string {
  return [
    secondsText(run.durationMs, 1, t, locale),
    t(run.origin === 'live' ? 'settings.history.entry.rec_live' : 'settings.history.entry.origin_history'),
    t(`settings.history.entry.delivery.${run.status}`),
  ]
    .filter(Boolean)
    .join(' · ');
}

export function isUsableRun(run: Run): boolean {
  return run.status !== 'running' && run.status !== 'failed' && run.recognitionId !== null && (run.result ?? '').trim() !== '';
}

export function usableRuns(entry: Entry): Run[] {
  return entry.runs.filter(isUsableRun).sort((a, b) => a.startedAtMs - b.startedAtMs);
}

export function runsOf(entry: Entry, recognitionId: string): Run[] {
  return entry.runs
    .filter((r) => r.recognitionId === recognitionId)
    .sort((a, b) => a.scenario.title.localeCompare(b.scenario.title) || a.startedAtMs - b.startedAtMs);
}

export type Preset = 'recs' | 'scen' | 'runs';

export interface CompareOption {
  id: string;
  recognitionId: string;
  text: string;
  runId: string | null;
}

export interface Presets {
  recs: CompareOption[];
  // Scenario id → one usable run per recognition (the newest).
  scen: Map<string, CompareOption[]>;
  // "recognition scenario" → the usable runs of that pair.
  runs: Map<string, CompareOption[]>;
}

const runOption = (run: Run): CompareOption => ({ id: run.id, recognitionId: run.recognitionId!, text: run.result ?? '', runId: run.id });

export function presets(entry: Entry): Presets {
  const recs = entry.recognitions.filter(usable).map((r) => ({ id: r.id, recognitionId: r.id, text: r.text ?? '', runId: null }));
  const runs = usableRuns(entry);
  const scen = new Map<string, CompareOption[]>();
  const pairs = new Map<string, CompareOption[]>();
  for (const run of runs) {
    const pair = `${run.recognitionId} ${run.scenario.id}`;
    pairs.set(pair, [...(pairs.get(pair) ?? []), runOption(run)]);
  }
  const scenarioIds = [...new Set(runs.map((r) => r.scenario.id))];
  for (const id of scenarioIds) {
    const newest = new Map<string, Run>();
    for (const run of runs) if (run.scenario.id === id) newest.set(run.recognitionId!, run);
    if (newest.size >= 2) scen.set(id, [...newest.values()].map(runOption));
  }
  for (const [key, options] of [...pairs]) if (options.length < 2) pairs.delete(key);
  return { recs, scen, runs: pairs };
}

export function comparable(p: Presets): boolean {
  return p.recs.length >= 2 || p.scen.size > 0 || p.runs.size > 0;
}

// The preset the comparison starts with, and its scenario or pair.
export function startPreset(p: Presets, openRun: Run | null): { preset: Preset; group: string | null } {
  if (openRun && isUsableRun(openRun)) {
    const pair = `${openRun.recognitionId} ${openRun.scenario.id}`;
    if (p.runs.has(pair)) return { preset: 'runs', group: pair };
    if (p.scen.has(openRun.scenario.id)) return { preset: 'scen', group: openRun.scenario.id };
  }
  if (p.recs.length >= 2) return { preset: 'recs', group: null };
  const scen = [...p.scen.keys()][0];
  if (scen !== undefined) return { preset: 'scen', group: scen };
  return { preset: 'runs', group: [...p.runs.keys()][0] ?? null };
}
