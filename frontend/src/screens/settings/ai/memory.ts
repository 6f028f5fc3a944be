// The local engine card's rules over the engine-memory snapshot: the context-size choices, the
// memory bar and legend, the verdict, the hint under the context select, the footer's engine
// state, the head's dot, and the snapshot's polling.

export type Verdict = 'fits' | 'tight' | 'doesNotFit';

export interface MemorySnapshot {
  system: { totalMib: number; usedMib: number; gpuLimitMib: number | null; pressure: 'normal' | 'warn' | 'critical' | 'unknown' };
  engine: { modelId: string; contextSize: number; totalMib: number; weightsMib: number; kvMib: number; otherMib: number } | null;
  target: { modelId: string; contextSize: number; totalMib: number; weightsMib: number; kvMib: number; overheadMib: number; maxContext: number | null; verdict: Verdict } | null;
  contextOptions: { tokens: number; custom: boolean; totalMib: number | null; verdict: Verdict | null }[];
  // The server program a start would run, or null when none was found.
  program: { path: string; source: 'shipped' | 'llamaCpp' } | null;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;
const K = 'settings.ai.local_engine';

const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);
const verdictOf = (v: unknown): Verdict | null => (v === 'fits' || v === 'tight' || v === 'doesNotFit' ? v : null);

export function readSnapshot(value: unknown): MemorySnapshot | null {
  const v = value as Record<string, unknown> | null;
  if (!v || typeof v !== 'object' || typeof v.system !== 'object' || v.system === null) return null;
  const s = v.system as Record<string, unknown>;
  const e = v.engine as Record<string, unknown> | null;
  const t = v.target as Record<string, unknown> | null;
  const p = v.program as Record<string, unknown> | null | undefined;
  const pressure = s.pressure === 'normal' || s.pressure === 'warn' || s.pressure === 'critical' ? s.pressure : 'unknown';
  return {
    system: { totalMib: num(s.totalMib), usedMib: num(s.usedMib), gpuLimitMib: typeof s.gpuLimitMib === 'number' ? s.gpuLimitMib : null, pressure },
    engine: e && typeof e === 'object' ? { modelId: String(e.modelId ?? ''), contextSize: num(e.contextSize), totalMib: num(e.totalMib), weightsMib: num(e.weightsMib), kvMib: num(e.kvMib), otherMib: num(e.otherMib) } : null,
    target:
      t && typeof t === 'object'
        ? { modelId: String(t.modelId ?? ''), contextSize: num(t.contextSize), totalMib: num(t.totalMib), weightsMib: num(t.weightsMib), kvMib: num(t.kvMib), overheadMib: num(t.overheadMib), maxContext: typeof t.maxContext === 'number' ? t.maxContext : null, verdict: verdictOf(t.verdict) ?? 'fits' }
        : null,
    contextOptions: Array.isArray(v.contextOptions)
      ? v.contextOptions.map((o: Record<string, unknown>) => ({ tokens: num(o?.tokens), custom: o?.custom === true, totalMib: typeof o?.totalMib === 'number' ? o.totalMib : null, verdict: verdictOf(o?.verdict) }))
      : [],
    program: p && typeof p === 'object' && typeof p.path === 'string' ? { path: p.path, source: p.source === 'llamaCpp' ? 'llamaCpp' : 'shipped' } : null,
  };
}

// MiB as GB with one decimal.
export function gb(mib: number): string {
  return (mib / 1024).toFixed(1);
}
// A difference with its sign ("+" or the minus sign).
export function signedGb(mib: number): string {
  return `${mib < 0 ? '−' : '+'}${gb(Math.abs(mib))}`;
}

// The estimate is for the model chosen now: a target or option sizes still in the snapshot for
// another model (one asked for before the choice changed or was cleared) are left out, so the
// panel says that no estimate exists instead of showing the previous model's.
export function forChosenModel(s: MemorySnapshot | null, modelId: string): MemorySnapshot | null {
  if (!s || (modelId !== '' && (s.target === null || s.target.modelId === modelId))) return s;
  return { ...s, target: null, contextOptions: s.contextOptions.map((o) => ({ ...o, totalMib: null, verdict: null })) };
}

// What the card knows of the chosen model beside the snapshot: its id ('' for none), the name
// it shows, and whether it is installed (null while the lists are still loading).
export interface ChosenModel {
  id: string;
  name: string;
  installed: boolean | null;
}

export function restartPending(s: MemorySnapshot | null): boolean {
  return Boolean(s?.engine && s.target && (s.engine.contextSize !== s.target.contextSize || s.engine.modelId !== s.target.modelId));
}

// ---- Context size -------------------------------------------------------------------------------

export function tokensLabel(tokens: number): string {
  return tokens > 0 && tokens % 1024 === 0 ? `${tokens / 1024}K` : String(tokens);
}

export interface ContextChoice {
  value: number;
  label: string;
}

// The snapshot's options and the configured size when they lack it (custom when a snapshot
// exists), each labelled with its size or as not fitting.
export function contextChoices(snapshot: MemorySnapshot | null, current: number, t: Translate): ContextChoice[] {
  const options = snapshot ? [...snapshot.contextOptions] : [];
  if (!options.some((o) => o.tokens === current)) options.push({ tokens: current, custom: snapshot !== null, totalMib: null, verdict: null });
  options.sort((a, b) => a.tokens - b.tokens);
  return options.map((o) => {
    const base = o.custom ? t(`${K}.context_custom`, { tokens: tokensLabel(o.tokens) }) : tokensLabel(o.tokens);
    let label = base;
    if (o.verdict === 'doesNotFit') label = t(`${K}.memory.option_does_not_fit`, { label: base });
    else if (o.totalMib !== null) label = t(`${K}.memory.option_suffix`, { label: base, gb: gb(o.totalMib) });
    return { value: o.tokens, label };
  });
}

export interface ContextHint {
  text: string;
  // Under the select (danger or plain), or only as its tooltip.
  place: 'danger' | 'below' | 'tooltip';
}

export function contextHint(s: MemorySnapshot | null, t: Translate): ContextHint | null {
  if (!s) return null;
  if (s.target?.verdict === 'doesNotFit') return { text: t(`${K}.memory.hint.does_not_fit`, { gb: gb(s.system.totalMib) }), place: 'danger' };
  if (restartPending(s) && s.engine && s.target) return { text: t(`${K}.memory.hint.changed`, { delta: signedGb(s.target.totalMib - s.engine.totalMib) }), place: 'below' };
  if (s.engine) return { text: t(`${K}.memory.hint.measured`, { gb: gb(s.engine.totalMib) }), place: 'tooltip' };
  if (s.target) return { text: t(`${K}.memory.hint.estimate`, { gb: gb(s.target.totalMib) }), place: 'tooltip' };
  return null;
}

// ---- Memory panel ---------------------------------------------------------------------------------

export interface MemoryBar {
  others: number;
  engine: number;
  extra: number;
  extraDanger: boolean;
  // Where the GPU limit marker stands, when the system reports one.
  limitAt: number | null;
}

const percent = (mib: number, total: number) => (total > 0 ? Math.min(100, Math.round((Math.max(0, mib) / total) * 10000) / 100) : 0);

interface Quantities {
  total: number;
  engine: number;
  others: number;
  limit: number;
  extra: number;
}

function quantities(s: MemorySnapshot): Quantities {
  const engine = s.engine?.totalMib ?? 0;
  const others = Math.max(0, s.system.usedMib - engine);
  const limit = s.system.gpuLimitMib ?? s.system.totalMib;
  const extra = s.target && (!s.engine || restartPending(s)) ? s.target.totalMib - engine : 0;
  return { total: s.system.totalMib, engine, others, limit, extra };
}

export function memoryBar(s: MemorySnapshot): MemoryBar {
  const q = quantities(s);
  const engineSegment = q.engine + Math.min(0, q.extra);
  const room = Math.max(0, q.total - q.others - q.engine);
  return {
    others: percent(q.others, q.total),
    engine: percent(engineSegment, q.total),
    extra: percent(Math.min(Math.max(0, q.extra), room), q.total),
    extraDanger: s.target?.verdict === 'doesNotFit',
    limitAt: s.system.gpuLimitMib !== null ? percent(s.system.gpuLimitMib, q.total) : null,
  };
}

export interface LegendItem {
  kind: 'others' | 'engine' | 'extra' | 'free';
  text: string;
}

export function memoryLegend(s: MemorySnapshot, t: Translate): LegendItem[] {
  const q = quantities(s);
  const value = (mib: number) => t(`${K}.memory.gb`, { value: gb(mib) });
  const items: LegendItem[] = [{ kind: 'others', text: `${t(`${K}.memory.legend.others`)} ${value(q.others)}` }];
  if (s.engine) items.push({ kind: 'engine', text: `${t(`${K}.memory.legend.engine_now`)} ${value(q.engine)}` });
  if (q.extra !== 0) {
    let text = s.engine
      ? `${t(`${K}.memory.legend.after_restart`)} ${t(`${K}.memory.gb`, { value: signedGb(q.extra) })}`
      : `${t(`${K}.memory.legend.needed`)} ${t(`${K}.memory.gb`, { value: `+${gb(q.extra)}` })}`;
    if (s.target?.verdict === 'doesNotFit') text += ` (${t(`${K}.memory.legend.short_by`, { gb: gb(s.target.totalMib - q.limit) })})`;
    items.push({ kind: 'extra', text });
  }
  const free = Math.max(0, q.total - q.others - Math.max(q.engine, s.target?.totalMib ?? 0));
  items.push({ kind: 'free', text: `${t(`${K}.memory.legend.free`)} ${value(free)}` });
  return items;
}

export interface MemoryVerdict {
  tone: 'info' | 'danger' | 'warning' | 'ok';
  text: string;
  detail: string | null;
}

export function breakdown(s: MemorySnapshot, t: Translate, source: 'estimate' | 'measured'): string | null {
  if (source === 'estimate' && s.target) {
    return t(`${K}.memory.breakdown`, { source: t(`${K}.memory.source.estimate`), weights: gb(s.target.weightsMib), kv: gb(s.target.kvMib), other: gb(s.target.overheadMib) });
  }
  if (s.engine) return t(`${K}.memory.breakdown`, { source: t(`${K}.memory.source.measured`), weights: gb(s.engine.weightsMib), kv: gb(s.engine.kvMib), other: gb(s.engine.otherMib) });
  return null;
}

// Why there is no estimate, from what the card knows: no model chosen, the chosen one not
// downloaded, the snapshot still made for the model stored before the choice (`askedFor`), or
// a model file the estimate cannot read.
export function missingEstimate(chosen: ChosenModel, askedFor: string | null, t: Translate): string {
  if (chosen.id === '') return t(`${K}.memory.unavailable`);
  if (chosen.installed === false) return t(`${K}.memory.not_downloaded`, { model: chosen.name });
  if (chosen.installed === null || askedFor !== chosen.id) return t(`${K}.memory.estimating`, { model: chosen.name });
  return t(`${K}.memory.unreadable`, { model: chosen.name });
}

export function memoryVerdict(s: MemorySnapshot, t: Translate, chosen: ChosenModel, askedFor: string | null): MemoryVerdict {
  const q = quantities(s);
  const target = s.target;
  if (!target) return { tone: 'info', text: missingEstimate(chosen, askedFor, t), detail: breakdown(s, t, 'measured') };
  if (target.verdict === 'doesNotFit') {
    const size = target.maxContext === null ? 0 : s.contextOptions.find((o) => !o.custom && o.tokens === target.maxContext)?.totalMib ?? 0;
    const detail = target.maxContext === null ? t(`${K}.memory.verdict.none_fits`) : t(`${K}.memory.verdict.max_context`, { count: target.maxContext, gb: gb(size) });
    return { tone: 'danger', text: t(`${K}.memory.verdict.does_not_fit`, { need: gb(target.totalMib), limit: gb(q.limit) }), detail };
  }
  if (target.verdict === 'tight') return { tone: 'warning', text: t(`${K}.memory.verdict.tight`, { need: gb(target.totalMib) }), detail: breakdown(s, t, 'estimate') };
  if (restartPending(s)) return { tone: 'info', text: t(`${K}.memory.verdict.after_restart`, { need: gb(target.totalMib), delta: signedGb(q.extra) }), detail: breakdown(s, t, 'estimate') };
  if (s.engine) return { tone: 'ok', text: t(`${K}.memory.verdict.running`, { used: gb(q.engine), spare: gb(Math.max(0, q.limit - q.engine)) }), detail: breakdown(s, t, 'measured') };
  return { tone: 'ok', text: t(`${K}.memory.verdict.fits`, { need: gb(target.totalMib), limit: gb(q.limit) }), detail: breakdown(s, t, 'estimate') };
}

// ---- Engine state in the footer ----------------------------------------------------------------

export interface EngineState {
  text: string;
  sub: string;
}

// A stopped engine starts on the first request only with an installed model chosen; without
// one the line says what to do above it instead.
export function engineState(s: MemorySnapshot | null, idleSecs: number, t: Translate, chosen: ChosenModel): EngineState | null {
  if (!s) return null;
  if (restartPending(s) && s.engine) return { text: t(`${K}.memory.status.old_context`, { tokens: tokensLabel(s.engine.contextSize) }), sub: t(`${K}.applies_on_restart`) };
  if (s.engine) return { text: t(`${K}.ready`, { model: s.engine.modelId }), sub: t(`${K}.memory.status.unload_sub`, { secs: idleSecs }) };
  const sub =
    chosen.id === ''
      ? t(`${K}.memory.status.stopped_no_model`)
      : chosen.installed === false
        ? t(`${K}.memory.status.stopped_not_downloaded`, { model: chosen.name })
        : t(`${K}.memory.status.stopped_sub`);
  return { text: t(`${K}.memory.status.stopped`), sub };
}

export type EngineTone = 'warning' | 'ok' | 'idle';

// The head's dot for the local engine (a running or failed check aside): a warning while no
// model is chosen or no server program was found, ok only while the engine runs, idle while it
// is stopped or its state is not known yet.
export function engineTone(model: string, s: MemorySnapshot | null): EngineTone {
  if (model === '') return 'warning';
  if (!s) return 'idle';
  if (!s.program) return 'warning';
  return s.engine ? 'ok' : 'idle';
}

export function checkLabel(s: MemorySnapshot | null): 'restart' | 'verify' {
  return restartPending(s) ? 'restart' : 'verify';
}

// ---- Polling --------------------------------------------------------------------------------------

export interface PollTimers {
  set: (run: () => void, ms: number) => unknown;
  clear: (handle: unknown) => void;
}

export const POLL_MS = 2000;

// Asks for a snapshot at once, then POLL_MS after each answer, never two at a time; a refresh
// asked for during a call runs once after it. Only between `start` and `stop`.
export class SnapshotPoller {
  private running = false;
  private inFlight = false;
  private again = false;
  private timer: unknown = null;
  private failing = false;

  constructor(
    private readonly fetch: () => Promise<unknown>,
    private readonly onSnapshot: (value: unknown) => void,
    private readonly onFailure: (error: unknown) => void,
    private readonly timers: PollTimers = { set: (run, ms) => setTimeout(run, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
  ) {}

  start(): void {
    if (this.running) return;
    this.running = true;
    this.refresh();
  }

  stop(): void {
    this.running = false;
    this.again = false;
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }

  refresh(): void {
    if (!this.running) return;
    if (this.inFlight) {
      this.again = true;
      return;
    }
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.inFlight = true;
    void this.fetch().then(
      (value) => {
        this.failing = false;
        this.settle(() => this.onSnapshot(value));
      },
      (error: unknown) => {
        // One warning per run of failures.
        const first = !this.failing;
        this.failing = true;
        this.settle(() => {
          if (first) this.onFailure(error);
        });
      },
    );
  }

  private settle(report: () => void): void {
    this.inFlight = false;
    if (!this.running) return;
    report();
    if (this.again) {
      this.again = false;
      this.refresh();
      return;
    }
    this.timer = this.timers.set(() => {
      this.timer = null;
      this.refresh();
    }, POLL_MS);
  }
}
