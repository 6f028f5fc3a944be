// The statistics tab's figures, from the hourly usage records: periods and their buckets in
// local time, sums with "not available" carried through, saved typing time, comparison, peaks,
// scenario rows and the working-rhythm chart's geometry.
import { asObject, isNumber, isText } from '../../../lib/json';

export const TYPING_WPM = 40;

export interface UsageRecord {
  bucketStartMs: number;
  scenarioId: string;
  scenarioTitle: string;
  source: string;
  requestCount: number;
  successCount: number;
  insertedCount: number;
  dispatchedCount: number;
  clipboardFallbackCount: number;
  successfulDurationMs: number;
  voiceWordCount: number | null;
  voiceRecordingSeconds: number | null;
  selectedTextCharCount: number | null;
}

export interface UsageSnapshot {
  detailedSinceMs: number;
  hourly: UsageRecord[];
}

export interface LegacyTotals {
  totalSeconds: number;
  sessionCount: number;
}

const count = (v: unknown) => (isNumber(v) && v > 0 ? v : 0);
const nullable = (v: unknown) => (isNumber(v) ? v : null);

export function readSnapshot(value: unknown): UsageSnapshot {
  const o = asObject(value);
  const hourly = Array.isArray(o.hourly) ? o.hourly : [];
  return {
    detailedSinceMs: isNumber(o.detailedSinceMs) ? o.detailedSinceMs : 0,
    hourly: hourly
      .map(asObject)
      .filter((r) => isNumber(r.bucketStartMs))
      .map((r) => ({
        bucketStartMs: r.bucketStartMs as number,
        scenarioId: isText(r.scenarioId) ? r.scenarioId : '',
        scenarioTitle: isText(r.scenarioTitle) ? r.scenarioTitle : '',
        source: isText(r.source) ? r.source : '',
        requestCount: count(r.requestCount),
        successCount: count(r.successCount),
        insertedCount: count(r.insertedCount),
        dispatchedCount: count(r.dispatchedCount),
        clipboardFallbackCount: count(r.clipboardFallbackCount),
        successfulDurationMs: count(r.successfulDurationMs),
        voiceWordCount: nullable(r.voiceWordCount),
        voiceRecordingSeconds: nullable(r.voiceRecordingSeconds),
        selectedTextCharCount: nullable(r.selectedTextCharCount),
      })),
  };
}

export function readLegacy(value: unknown): LegacyTotals {
  const o = asObject(value);
  return { totalSeconds: count(o.totalSeconds), sessionCount: count(o.sessionCount) };
}

export function hasLegacy(totals: LegacyTotals | null): boolean {
  return totals !== null && (totals.totalSeconds > 0 || totals.sessionCount > 0);
}

export function successesOf(r: UsageRecord): number {
  return r.successCount + r.insertedCount + r.dispatchedCount + r.clipboardFallbackCount;
}

export interface Aggregate {
  requests: number;
  successes: number;
  successfulDurationMs: number;
  voiceSuccesses: number;
  voiceWords: number | null;
  voiceSeconds: number | null;
  textSuccesses: number;
  textChars: number | null;
}

const addKnown = (sum: number | null, value: number | null) => (sum === null || value === null ? null : sum + value);

export function aggregate(records: Iterable<UsageRecord>): Aggregate {
  const a: Aggregate = { requests: 0, successes: 0, successfulDurationMs: 0, voiceSuccesses: 0, voiceWords: 0, voiceSeconds: 0, textSuccesses: 0, textChars: 0 };
  for (const r of records) {
    const s = successesOf(r);
    a.requests += r.requestCount;
    a.successes += s;
    a.successfulDurationMs += r.successfulDurationMs;
    if (s === 0) continue;
    if (r.source === 'voice') {
      a.voiceSuccesses += s;
      a.voiceWords = addKnown(a.voiceWords, r.voiceWordCount);
      a.voiceSeconds = addKnown(a.voiceSeconds, r.voiceRecordingSeconds);
    } else {
      a.textSuccesses += s;
      a.textChars = addKnown(a.textChars, r.selectedTextCharCount);
    }
  }
  return a;
}

export function successRate(a: Aggregate): number | null {
  return a.requests > 0 ? Math.round((a.successes / a.requests) * 100) : null;
}

export function averageDurationMs(a: Aggregate): number | null {
  return a.successes > 0 ? Math.round(a.successfulDurationMs / a.successes) : null;
}

export function voiceWords(a: Aggregate): number | null {
  return a.voiceSuccesses > 0 ? a.voiceWords : null;
}

export function textChars(a: Aggregate): number | null {
  return a.textSuccesses > 0 ? a.textChars : null;
}

export function savedSeconds(a: Aggregate): number | null {
  const words = voiceWords(a);
  const seconds = a.voiceSuccesses > 0 ? a.voiceSeconds : null;
  if (words === null || seconds === null) return null;
  return Math.round(Math.max(0, (words / TYPING_WPM) * 60 - seconds));
}

// --- Periods and buckets ---------------------------------------------------------------------

export type Period = 'today' | '7d' | '30d' | 'all';
export const PERIODS: Period[] = ['today', '7d', '30d', 'all'];

export type Granularity = 'hour' | 'day' | 'week' | 'month' | 'quarter' | 'year' | 'years';

export interface Bucket {
  start: number;
  end: number;
  key: string;
  label: string;
}

export interface Range {
  start: number;
  end: number;
  granularity: Granularity;
  buckets: Bucket[];
}

const pad = (n: number) => String(n).padStart(2, '0');
const dateKey = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const day = (y: number, m: number, d: number) => new Date(y, m, d);

function midnight(ms: number): Date {
  const d = new Date(ms);
  return day(d.getFullYear(), d.getMonth(), d.getDate());
}

function tomorrowOf(nowMs: number): Date {
  const d = midnight(nowMs);
  return day(d.getFullYear(), d.getMonth(), d.getDate() + 1);
}

// The next local Monday midnight after `d`.
function nextMonday(d: Date): Date {
  const days = ((8 - d.getDay()) % 7) || 7;
  const m = midnight(d.getTime());
  return day(m.getFullYear(), m.getMonth(), m.getDate() + days);
}

function nextBoundary(d: Date, g: Granularity, years = 1): Date {
  const m = midnight(d.getTime());
  switch (g) {
    case 'day':
      return day(m.getFullYear(), m.getMonth(), m.getDate() + 1);
    case 'week':
      return nextMonday(d);
    case 'month':
      return day(d.getFullYear(), d.getMonth() + 1, 1);
    case 'quarter':
      return day(d.getFullYear(), Math.floor(d.getMonth() / 3) * 3 + 3, 1);
    case 'year':
      return day(d.getFullYear() + 1, 0, 1);
    case 'years':
      return day(d.getFullYear() + years, 0, 1);
    case 'hour':
      return new Date(d.getFullYear(), d.getMonth(), d.getDate(), d.getHours() + 1);
  }
}

function keyOf(start: Date, end: Date, g: Granularity): string {
  switch (g) {
    case 'month':
      return `${start.getFullYear()}-${pad(start.getMonth() + 1)}`;
    case 'quarter':
      return `${start.getFullYear()}-Q${Math.floor(start.getMonth() / 3) + 1}`;
    case 'year':
      return String(start.getFullYear());
    case 'years':
      return `${start.getFullYear()}-${new Date(end.getTime() - 1).getFullYear()}`;
    default:
      return dateKey(start);
  }
}

function split(start: Date, end: Date, g: Granularity, years = 1): Bucket[] {
  const out: Bucket[] = [];
  let from = start;
  while (from.getTime() < end.getTime()) {
    const boundary = nextBoundary(from, g, years);
    const to = boundary.getTime() < end.getTime() ? boundary : end;
    const key = keyOf(from, to, g);
    const label = g === 'week' ? `${dateKey(from)}..${dateKey(new Date(to.getTime() - 1))}` : key;
    out.push({ start: from.getTime(), end: to.getTime(), key, label });
    from = to;
  }
  return out;
}

function countUntil(start: Date, end: Date, g: Granularity, limit: number, years = 1): number {
  let n = 0;
  let from = start;
  while (from.getTime() < end.getTime() && n <= limit) {
    from = nextBoundary(from, g, years);
    n += 1;
  }
  return n;
}

export const MAX_ALL_BUCKETS = 24;

export function rangeOf(period: Period, nowMs: number, detailedSinceMs: number): Range | null {
  const today = midnight(nowMs);
  const tomorrow = tomorrowOf(nowMs);
  const y = today.getFullYear();
  const m = today.getMonth();
  const d = today.getDate();
  if (period === 'today') {
    const buckets = Array.from({ length: 24 }, (_, h) => {
      const start = new Date(y, m, d, h).getTime();
      const end = h === 23 ? tomorrow.getTime() : new Date(y, m, d, h + 1).getTime();
      return { start, end, key: String(start), label: `${pad(h)}:00-${pad((h + 1) % 24)}:00` };
    });
    return { start: today.getTime(), end: tomorrow.getTime(), granularity: 'hour', buckets };
  }
  if (period === '7d' || period === '30d') {
    const start = day(y, m, d - (period === '7d' ? 6 : 29));
    const g: Granularity = period === '7d' ? 'day' : 'week';
    return { start: start.getTime(), end: tomorrow.getTime(), granularity: g, buckets: split(start, tomorrow, g) };
  }
  if (!(detailedSinceMs > 0) || detailedSinceMs >= tomorrow.getTime()) return null;
  const start = new Date(detailedSinceMs);
  for (const g of ['day', 'week', 'month', 'quarter', 'year'] as Granularity[]) {
    if (countUntil(start, tomorrow, g, MAX_ALL_BUCKETS) <= MAX_ALL_BUCKETS) {
      return { start: detailedSinceMs, end: tomorrow.getTime(), granularity: g, buckets: split(start, tomorrow, g) };
    }
  }
  const years = Math.ceil(countUntil(start, tomorrow, 'year', Number.MAX_SAFE_INTEGER) / MAX_ALL_BUCKETS);
  return { start: detailedSinceMs, end: tomorrow.getTime(), granularity: 'years', buckets: split(start, tomorrow, 'years', years) };
}

export function recordsIn(records: readonly UsageRecord[], start: number, end: number): UsageRecord[] {
  return records.filter((r) => r.bucketStartMs >= start && r.bucketStartMs < end);
}

export function activeDays(records: readonly UsageRecord[]): number {
  return new Set(records.map((r) => dateKey(new Date(r.bucketStartMs)))).size;
}

export type Comparison = { kind: 'more' | 'less' | 'same'; percent: number } | null;

// Against the range of the same length just before; only when that one had successes.
export function comparison(period: Period, range: Range, records: readonly UsageRecord[]): Comparison {
  if (period === 'all') return null;
  const length = range.end - range.start;
  const previous = aggregate(recordsIn(records, range.start - length, range.start));
  if (previous.requests === 0 || previous.successes === 0) return null;
  const current = aggregate(recordsIn(records, range.start, range.end));
  const change = current.successes - previous.successes;
  const percent = Math.round((change / previous.successes) * 100);
  return { kind: change > 0 ? 'more' : change < 0 ? 'less' : 'same', percent: Math.abs(percent) };
}

export interface BucketFigures {
  bucket: Bucket;
  aggregate: Aggregate;
}

export function bucketFigures(range: Range, records: readonly UsageRecord[]): BucketFigures[] {
  return range.buckets.map((bucket) => ({ bucket, aggregate: aggregate(recordsIn(records, bucket.start, bucket.end)) }));
}

export interface Peaks {
  voice: number | null;
  text: number | null;
}

// The bucket with the most saved time and the one with the most characters; the earlier wins a
// tie.
export function peaks(figures: readonly BucketFigures[]): Peaks {
  let voice: number | null = null;
  let text: number | null = null;
  let bestSaved = 0;
  let bestChars = 0;
  figures.forEach((f, i) => {
    const saved = savedSeconds(f.aggregate);
    if (saved !== null && saved > bestSaved) {
      bestSaved = saved;
      voice = i;
    }
    const chars = textChars(f.aggregate);
    if (chars !== null && chars > bestChars) {
      bestChars = chars;
      text = i;
    }
  });
  return { voice, text };
}

// --- Texts -----------------------------------------------------------------------------------

// The unit texts come from the translations: Russian writes "36 с" and "5,9 с" where English
// writes "36s" and "5.9s".
type Translate = (key: string, options?: Record<string, unknown>) => string;

export function shortDuration(seconds: number | null, t: Translate, locale: string): string {
  if (seconds === null) return '—';
  const number = new Intl.NumberFormat(locale);
  const s = Math.round(seconds);
  if (s < 60) return t('settings.statistics.unit.seconds', { value: number.format(s) });
  const minutes = Math.round(s / 60);
  if (minutes < 60) return t('settings.statistics.unit.minutes', { value: number.format(minutes) });
  return t('settings.statistics.unit.hours_minutes', { hours: number.format(Math.floor(minutes / 60)), minutes: number.format(minutes % 60) });
}

export function executionTime(ms: number | null, t: Translate, locale: string): string | null {
  if (ms === null) return null;
  if (ms < 1000) return t('settings.statistics.unit.milliseconds', { value: new Intl.NumberFormat(locale).format(ms) });
  return t('settings.statistics.unit.seconds', { value: new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(ms / 1000) });
}

const isMidnight = (ms: number) => {
  const d = new Date(ms);
  return d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0 && d.getMilliseconds() === 0;
};

function fmt(locale: string, options: Intl.DateTimeFormatOptions, ms: number): string {
  return new Intl.DateTimeFormat(locale, options).format(new Date(ms));
}

const hm = (locale: string, ms: number) => fmt(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }, ms);
const dayMonth = (locale: string, ms: number) => fmt(locale, { day: 'numeric', month: 'short' }, ms);
const fullDate = (locale: string, ms: number) => fmt(locale, { day: 'numeric', month: 'short', year: 'numeric' }, ms);

// The name of a bucket in the peak sentence.
export function periodName(bucket: Bucket, g: Granularity, locale: string): string {
  const last = bucket.end - 1;
  switch (g) {
    case 'hour':
      return `${hm(locale, bucket.start)}-${hm(locale, bucket.end)}`;
    case 'day':
      return dayMonth(locale, bucket.start);
    case 'week':
      return `${dayMonth(locale, bucket.start)}-${dayMonth(locale, last)}`;
    case 'month':
      return fmt(locale, { month: 'short', year: 'numeric' }, bucket.start);
    case 'quarter':
      return `Q${Math.floor(new Date(bucket.start).getMonth() / 3) + 1} ${new Date(bucket.start).getFullYear()}`;
    case 'year':
      return String(new Date(bucket.start).getFullYear());
    case 'years':
      return `${new Date(bucket.start).getFullYear()}-${new Date(last).getFullYear()}`;
  }
}

// The bucket's full label in the chart's tooltip.
export function tooltipLabel(bucket: Bucket, g: Granularity, locale: string): string {
  if (g === 'hour') return `${fullDate(locale, bucket.start)}, ${hm(locale, bucket.start)}-${hm(locale, bucket.end)}`;
  if (isMidnight(bucket.start) && isMidnight(bucket.end)) {
    const last = midnight(bucket.end - 1).getTime();
    if (last === bucket.start) return fullDate(locale, bucket.start);
    return `${fullDate(locale, bucket.start)}-${fullDate(locale, last)}`;
  }
  const at = (ms: number) => `${fullDate(locale, ms)}, ${hm(locale, ms)}`;
  return `${at(bucket.start)}-${at(bucket.end)}`;
}

// --- Scenario rows ---------------------------------------------------------------------------

export interface ScenarioRow {
  scenarioId: string;
  title: string;
  source: string;
  aggregate: Aggregate;
}

export function scenarioRows(records: readonly UsageRecord[], locale: string): ScenarioRow[] {
  const groups = new Map<string, { scenarioId: string; title: string; source: string; records: UsageRecord[] }>();
  for (const r of records) {
    const key = JSON.stringify([r.scenarioId, r.scenarioTitle, r.source]);
    const group = groups.get(key) ?? { scenarioId: r.scenarioId, title: r.scenarioTitle, source: r.source, records: [] };
    group.records.push(r);
    groups.set(key, group);
  }
  const collator = new Intl.Collator(locale);
  return [...groups.values()]
    .map((g) => ({ scenarioId: g.scenarioId, title: g.title, source: g.source, aggregate: aggregate(g.records) }))
    .sort(
      (a, b) =>
        b.aggregate.successes - a.aggregate.successes ||
        collator.compare(a.title, b.title) ||
        collator.compare(a.source, b.source) ||
        collator.compare(a.scenarioId, b.scenarioId),
    );
}

// --- Chart -----------------------------------------------------------------------------------

export const CHART_WIDTH = 1000;
export const CHART_HEIGHT = 120;
export const CHART_TOP = 8;
export const GRID_Y = [8, 64, 120];

export function chartX(index: number, n: number): number {
  return n <= 1 ? CHART_WIDTH / 2 : (index / (n - 1)) * CHART_WIDTH;
}

export function chartY(value: number | null, max: number): number {
  if (!(max > 0) || value === null || !(value > 0)) return CHART_HEIGHT;
  return CHART_HEIGHT - (value / max) * (CHART_HEIGHT - CHART_TOP);
}

export interface Series {
  max: number;
  points: { x: number; y: number }[];
  // Unbroken runs of known values, each a line and an area down to the base.
  lines: string[];
  areas: string[];
}

const num = (v: number) => String(Math.round(v * 100) / 100);

export function series(values: readonly (number | null)[]): Series {
  const n = values.length;
  const max = Math.max(0, ...values.map((v) => v ?? 0));
  const points = values.map((v, i) => ({ x: chartX(i, n), y: chartY(v, max) }));
  const lines: string[] = [];
  const areas: string[] = [];
  let run: { x: number; y: number }[] = [];
  const close = () => {
    if (run.length > 0) {
      lines.push(run.map((p, k) => `${k === 0 ? 'M' : 'L'}${num(p.x)} ${num(p.y)}`).join(' '));
      areas.push(`M${num(run[0]!.x)} ${CHART_HEIGHT} ${run.map((p) => `L${num(p.x)} ${num(p.y)}`).join(' ')} L${num(run[run.length - 1]!.x)} ${CHART_HEIGHT} Z`);
    }
    run = [];
  };
  values.forEach((v, i) => {
    if (v === null) close();
    else run.push(points[i]!);
  });
  close();
  return { max, points, lines, areas };
}

// The values at the grid lines the labels stand beside: the top line is the maximum and the
// middle one half of it, which may be a half (1.5 for a maximum of 3).
export function axisValues(max: number): number[] {
  return max > 1 ? [max, max / 2, 0] : [max, 0];
}

const spread = (n: number, count: number) => (count === 1 ? [0] : Array.from({ length: count }, (_, i) => Math.round((i * (n - 1)) / (count - 1))));

export function labelIndexes(n: number, g: Granularity): number[] {
  const limit = g === 'week' || g === 'years' ? 4 : 7;
  return spread(n, Math.min(n, limit));
}

export const LABEL_GAP = 8;

export interface PlacedLabel {
  index: number;
  // From the left end of the label strip, in pixels.
  left: number;
}

// The bucket labels under the chart that fit a strip `space` pixels wide, given each label's
// width and where the plot lies in the strip: as many evenly spread labels as allowed above,
// fewer while two would come closer than the gap. Each sits centred under its point, moved
// inwards where it would leave the strip.
export function placeLabels(g: Granularity, widths: readonly number[], space: number, plot: { left: number; width: number }, gap = LABEL_GAP): PlacedLabel[] {
  const n = widths.length;
  for (let count = labelIndexes(n, g).length; count >= 1; count -= 1) {
    const placed = spread(n, count).map((index) => {
      const width = widths[index]!;
      const centre = plot.left + (chartX(index, n) / CHART_WIDTH) * plot.width;
      return { index, left: Math.max(0, Math.min(centre - width / 2, space - width)) };
    });
    const inside = placed.every((p) => widths[p.index]! <= space);
    const apart = placed.every((p, k) => k === 0 || placed[k - 1]!.left + widths[placed[k - 1]!.index]! + gap <= p.left);
    if (inside && apart) return placed;
  }
  return [];
}

export const TOOLTIP_WIDTH = 320;
const EDGE = 8;

// Where the pointer tooltip goes: 12 px right of the pointer, or left of it when it would come
// within 8 px of the window's right edge; its bottom 20 px above the pointer; always 8 px inside.
export function tooltipPlace(x: number, y: number, height: number, view: { width: number; height: number }): { left: number; top: number } {
  let left = x + 12;
  if (left + TOOLTIP_WIDTH > view.width - EDGE) left = x - 12 - TOOLTIP_WIDTH;
  left = Math.max(EDGE, Math.min(left, view.width - EDGE - TOOLTIP_WIDTH));
  let top = y - 20 - height;
  top = Math.max(EDGE, Math.min(top, view.height - EDGE - height));
  return { left, top };
}
