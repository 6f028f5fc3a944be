// The diary's and the storage view's rules over plain data: day headers, sizes, durations, the
// app tile's hue, status tones, the disk usage scale and the page sizes of a list reload.

export type Tone = 'busy' | 'ok' | 'warn' | 'danger' | 'muted';

// The local calendar day of a time, as a key that sorts and compares.
export function localDayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

function localMidnight(ms: number): Date {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

export type DayHeader = { kind: 'today' } | { kind: 'yesterday' } | { kind: 'date'; text: string };

// The header of the day an entry started on, seen from `nowMs`: today, yesterday, else the date
// with its weekday.
export function dayHeader(ms: number, nowMs: number, locale: string): DayHeader {
  const today = localMidnight(nowMs);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  const key = localDayKey(ms);
  if (key === localDayKey(today.getTime())) return { kind: 'today' };
  if (key === localDayKey(yesterday.getTime())) return { kind: 'yesterday' };
  return { kind: 'date', text: new Intl.DateTimeFormat(locale, { weekday: 'long', day: 'numeric', month: 'long' }).format(new Date(ms)) };
}

// The day number and the full month name.
export function dateText(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, { day: 'numeric', month: 'long' }).format(new Date(ms));
}

export function timeText(ms: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }).format(new Date(ms));
}

// Whole minutes, a colon and two-digit seconds of the rounded seconds. The diary, the entry's
// header and its player's clock (position and length) all read a time this one way, so a clip
// never has two lengths.
export function durationText(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

const UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'] as const;

function unitOf(bytes: number): { power: number; value: number } {
  let power = 0;
  let value = bytes;
  while (value >= 1024 && power < UNITS.length - 1) {
    value /= 1024;
    power += 1;
  }
  return { power, value };
}

// Bytes go by their long name: the short one has no plural forms in English ("0 byte").
function unitFormat(locale: string, power: number, digits: { min: number; max: number }): Intl.NumberFormat {
  return new Intl.NumberFormat(locale, { style: 'unit', unit: UNITS[power], unitDisplay: power === 0 ? 'long' : 'short', minimumFractionDigits: digits.min, maximumFractionDigits: digits.max });
}

// A byte count in binary units with the locale's short unit names.
export function sizeText(bytes: number, locale: string): string {
  const { power, value } = unitOf(Math.max(0, bytes));
  const digits = power < 2 ? 0 : value < 10 ? 2 : value < 100 ? 1 : 0;
  return unitFormat(locale, power, { min: digits, max: digits }).format(power < 2 ? Math.round(value) : value);
}

export interface DiskScale {
  // The scale's maximum in bytes.
  maxBytes: number;
  // "0", one, two and three steps, in the scale's unit.
  labels: string[];
  // The total's share of the maximum, 0 to 1.
  fill: number;
}

// The usage bar's scale: three steps of 1, 2 or 5 times a power of ten in the total's unit.
export function diskScale(totalBytes: number, locale: string): DiskScale | null {
  if (!(totalBytes > 0)) return null;
  const { power } = unitOf(totalBytes);
  const unit = 1024 ** power;
  const raw = totalBytes / unit / 3;
  const magnitude = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((f) => f * magnitude).find((s) => s >= raw * (1 - 1e-12)) ?? 10 * magnitude;
  const format = unitFormat(locale, power, { min: 0, max: 2 });
  return {
    maxBytes: 3 * step * unit,
    labels: ['0', format.format(step), format.format(2 * step), format.format(3 * step)],
    fill: totalBytes / (3 * step * unit),
  };
}

// The app tile's hue, from the app key's UTF-16 code units.
export function appHue(appKey: string): number {
  let h = 0;
  for (let i = 0; i < appKey.length; i += 1) h = (h * 31 + appKey.charCodeAt(i)) % 360;
  return h;
}

export const ENTRY_STATUSES: Record<string, { tone: Tone; label: string }> = {
  in_progress: { tone: 'busy', label: 'settings.history.entry.run_status.running' },
  done: { tone: 'ok', label: 'settings.history.entry.run_status.previewed' },
  fallback: { tone: 'warn', label: 'settings.history.diary.status.fallback' },
  empty_stt: { tone: 'danger', label: 'settings.history.diary.status.empty_stt' },
  stt_failed: { tone: 'danger', label: 'settings.history.entry.run_status.failed' },
  failed: { tone: 'danger', label: 'settings.history.entry.run_status.failed' },
  not_delivered: { tone: 'danger', label: 'settings.history.diary.status.not_delivered' },
  cancelled: { tone: 'muted', label: 'settings.history.entry.run_status.cancelled' },
  interrupted: { tone: 'muted', label: 'settings.history.entry.run_status.interrupted' },
};

// An unknown status reads as failed rather than as done: the diary must not call a row it does
// not understand a success.
export function entryStatus(status: string): { tone: Tone; label: string } {
  return ENTRY_STATUSES[status] ?? { tone: 'danger', label: 'settings.history.entry.run_status.failed' };
}

export const RUN_TONES: Record<string, Tone> = {
  running: 'busy',
  inserted: 'ok',
  dispatched: 'ok',
  typed: 'ok',
  typing_stopped: 'warn',
  clipboard: 'ok',
  clipboard_fallback: 'warn',
  previewed: 'ok',
  empty: 'muted',
  failed: 'danger',
  cancelled: 'muted',
  interrupted: 'muted',
};

export function runTone(status: string): Tone {
  return RUN_TONES[status] ?? 'muted';
}

export const FIRST_PAGE = 50;
export const MAX_PAGE = 100;

// How many items a load collects: 50, or, for a reload of the query already shown, at least as
// many as are loaded, so a reload keeps what the user scrolled to.
export function reloadTarget(loaded: number, sameQuery: boolean): number {
  return sameQuery ? Math.max(FIRST_PAGE, loaded) : FIRST_PAGE;
}

// The limit of the next page of a load that has `collected` of `target` items.
export function pageLimit(target: number, collected: number): number {
  return Math.min(MAX_PAGE, Math.max(FIRST_PAGE, target - collected));
}

// The search text as the query takes it.
export function searchText(field: string): string | null {
  const text = field.trim();
  return text === '' ? null : text;
}

export const SEARCH_DELAY_MS = 250;

export const RETENTION_DAYS = [7, 14, 30, 90, 180, 365] as const;
export const MODES = ['text_and_voice', 'text_only', 'voice_only'] as const;

