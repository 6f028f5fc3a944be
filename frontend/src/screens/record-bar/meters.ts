// The recording display and the progress estimates, as pure functions over the frames and clocks
// the screen feeds them.
import { clamp } from '../../lib/json';

export const SPECTRUM_BARS = 32;
export const LEVEL_HISTORY = 20;
export const PEAK_HOLD_MS = 1000;

export function levelDb(level: number): number {
  const linear = Number.isFinite(level) ? level : 0;
  return 20 * Math.log10(Math.max(linear, 0.00001));
}

// The last LEVEL_HISTORY levels in dB, the new one last.
export function pushLevelHistory(history: readonly number[], db: number): number[] {
  const next = [...history, db];
  return next.length > LEVEL_HISTORY ? next.slice(next.length - LEVEL_HISTORY) : next;
}

function norm(db: number): number {
  return Number.isFinite(db) ? clamp((db + 75) / 45, 0, 1) : 0;
}

const milli = (v: number) => Math.round(v * 1000) / 1000;

// Bar heights 0..1 with three decimals; `history` already holds this frame's level.
export function spectrumBars(level: number, spectrum: readonly number[], history: readonly number[]): number[] {
  const db = levelDb(level);
  const floor = Math.min(-45, ...history);
  const gain = clamp((db - floor - 6) / 8, 0, 1);
  const n = spectrum.length;
  const bars: number[] = [];
  for (let i = 0; i < SPECTRUM_BARS; i += 1) {
    const source = n > 0 ? norm(spectrum[Math.floor((i * n) / SPECTRUM_BARS)]!) : norm(db - 12);
    bars.push(milli(clamp(source * gain, 0, 1)));
  }
  return bars;
}

export interface PeakHold {
  peak: number;
  roseAt: number;
}

export const NO_PEAK: PeakHold = { peak: 0, roseAt: 0 };

// The held peak takes every higher level at once and falls back to the current level once it
// has not risen for PEAK_HOLD_MS.
export function holdPeak(held: PeakHold, level: number, now: number): PeakHold {
  const current = clamp(Number.isFinite(level) ? level : 0, 0, 1);
  if (current > held.peak) return { peak: current, roseAt: now };
  if (now - held.roseAt >= PEAK_HOLD_MS) return { peak: current, roseAt: now };
  return held;
}

export function peakMark(level: number, held: PeakHold): number {
  return Math.max(clamp(Number.isFinite(level) ? level : 0, 0, 1), held.peak);
}

// ---- Transcription progress ----------------------------------------------------------------

export const TRANSCRIBE_FACTOR_START = 0.12;
export const PROGRESS_TICK_MS = 100;
export const TRANSCRIBE_GRACE_MS = 300;

// The value after a tick at `elapsed` ms, or null before the first update.
export function transcribeValue(
  previous: number | null,
  elapsed: number,
  recordedSeconds: number,
  factor: number,
  progress: { processed: number; total: number } | null,
): number | null {
  if (elapsed < TRANSCRIBE_GRACE_MS) return previous;
  const expected = Math.max(400, recordedSeconds * 1000 * factor);
  const estimate = 0.9 * (1 - Math.exp(-elapsed / (expected / 2.3)));
  const real = progress && progress.total > 0 ? Math.min(progress.processed / progress.total, 1) : 0;
  return Math.max(previous ?? 0, estimate, real);
}

export function learnTranscribeFactor(factor: number, elapsed: number, recordedSeconds: number): number {
  if (recordedSeconds < 1) return factor;
  return 0.7 * factor + 0.3 * clamp(elapsed / (recordedSeconds * 1000), 0.01, 5);
}

// ---- Step progress ---------------------------------------------------------------------------

export const STEP_TIME_START_MS = 2500;

export function stepValue(previous: number, index: number, count: number, elapsedInStep: number, stepTime: number): number {
  const n = Math.max(1, count);
  const within = 0.9 * (1 - Math.exp(-elapsedInStep / (stepTime / 2.3)));
  return Math.max(previous, (clamp(index, 0, n - 1) + within) / n);
}

export function learnStepTime(stepTime: number, duration: number): number {
  return 0.7 * stepTime + 0.3 * clamp(duration, 400, 30000);
}

// ---- The classic bar's 40-cell meter ---------------------------------------------------------

export const METER_CELLS = 40;

export type Meter =
  | { mode: 'off' }
  | { mode: 'level'; level: number; peak: number }
  | { mode: 'fill'; value: number; still?: boolean; groups?: number }
  | { mode: 'full' }
  | { mode: 'select'; index: number; groups: number }
  | { mode: 'sweep' };

export interface MeterCell {
  lit: boolean;
  hot: boolean;
  peak: boolean;
  edge: boolean;
  gap: boolean;
  sweep: boolean;
}

function groupOf(t: number, groups: number): number {
  return Math.floor((t * groups) / METER_CELLS);
}

export function meterCells(meter: Meter): MeterCell[] {
  const cells: MeterCell[] = [];
  const groups = meter.mode === 'fill' ? meter.groups ?? 0 : meter.mode === 'select' ? meter.groups : 0;
  let lit = 0;
  let peakAt = -1;
  let edgeAt = -1;
  if (meter.mode === 'level') {
    lit = Math.round(clamp(meter.level, 0, 1) * METER_CELLS);
    const peak = Math.min(METER_CELLS - 1, Math.round(clamp(meter.peak, 0, 1) * METER_CELLS));
    if (peak >= lit) peakAt = peak;
  } else if (meter.mode === 'fill') {
    lit = Math.floor(clamp(meter.value, 0, 1) * METER_CELLS);
    if (!meter.still && lit < METER_CELLS) edgeAt = lit;
  } else if (meter.mode === 'full') {
    lit = METER_CELLS;
  }
  for (let t = 0; t < METER_CELLS; t += 1) {
    const isLit = meter.mode === 'select' ? groupOf(t, meter.groups) === meter.index : t < lit;
    cells.push({
      lit: isLit,
      hot: meter.mode === 'level' && t >= 35,
      peak: t === peakAt,
      edge: t === edgeAt,
      gap: groups > 1 && t > 0 && groupOf(t, groups) !== groupOf(t - 1, groups),
      sweep: meter.mode === 'sweep',
    });
  }
  return cells;
}
