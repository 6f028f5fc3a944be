// The records of the update commands as the front end reads them.
import { isNumber, isObject, isText, own } from '../../lib/json';
import { compareVersions, isVersionAbove } from '../../lib/semver';

export interface AppUpdate {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string;
}

export interface ChangelogEntry {
  version: string;
  date: string | null;
  notes: string;
}

export interface InstallProgress {
  phase: 'starting' | 'downloading' | 'installing' | 'relaunching' | string;
  downloadedBytes: number;
  contentLength: number | null;
}

export function readOffer(value: unknown): AppUpdate | null {
  if (!isObject(value)) return null;
  const version = own(value, 'version');
  if (!isText(version) || version === '') return null;
  const current = own(value, 'currentVersion');
  const date = own(value, 'date');
  const body = own(value, 'body');
  return { currentVersion: isText(current) ? current : '', version, date: isText(date) ? date : null, body: isText(body) ? body : '' };
}

export function readChangelog(value: unknown): ChangelogEntry[] {
  if (!Array.isArray(value)) return [];
  return value.filter(isObject).flatMap((entry) => {
    const version = own(entry, 'version');
    const date = own(entry, 'date');
    const notes = own(entry, 'notes');
    return isText(version) ? [{ version, date: isText(date) && date !== '' ? date : null, notes: isText(notes) ? notes : '' }] : [];
  });
}

// The releases between the installed version (excluded) and the offered one, newest first.
export function releasesOf(entries: ChangelogEntry[], offer: AppUpdate): ChangelogEntry[] {
  return entries
    .filter((e) => isVersionAbove(e.version, offer.currentVersion) && !isVersionAbove(e.version, offer.version))
    .sort((a, b) => compareVersions(b.version, a.version));
}

export function readProgress(value: unknown): InstallProgress | null {
  if (!isObject(value)) return null;
  const phase = own(value, 'phase');
  const bytes = own(value, 'downloadedBytes');
  const length = own(value, 'contentLength');
  if (!isText(phase)) return null;
  return { phase, downloadedBytes: isNumber(bytes) ? bytes : 0, contentLength: isNumber(length) ? length : null };
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

export function progressLine(progress: InstallProgress | null, t: Translate): string | null {
  if (!progress) return null;
  switch (progress.phase) {
    case 'starting':
      return t('updates.progress_starting');
    case 'installing':
      return t('updates.progress_installing');
    case 'relaunching':
      return t('updates.progress_relaunching');
    case 'downloading':
      if (!progress.contentLength) return t('updates.progress_downloading');
      return t('updates.progress_downloading_percent', { percent: Math.round((progress.downloadedBytes / progress.contentLength) * 100) });
    default:
      return null;
  }
}

export const MIN_CHECK_INTERVAL_SECS = 900;

export function checkIntervalMs(intervalSecs: number): number {
  return Math.max(Number.isFinite(intervalSecs) ? intervalSecs : 0, MIN_CHECK_INTERVAL_SECS) * 1000;
}

// An automatic check is due when it is switched on and the last one is unknown or old enough.
export function isCheckDue(settings: { autoUpdateCheckEnabled: boolean; autoUpdateCheckIntervalSecs: number; lastUpdateCheckAt: string | null }, now: number): boolean {
  if (!settings.autoUpdateCheckEnabled) return false;
  const last = settings.lastUpdateCheckAt === null ? Number.NaN : Date.parse(settings.lastUpdateCheckAt);
  if (!Number.isFinite(last)) return true;
  return now - last >= checkIntervalMs(settings.autoUpdateCheckIntervalSecs);
}

export const PENDING_UPDATE_KEY = 'corvella.pending-update';

export function forgetPendingUpdate(): void {
  try {
    window.localStorage.removeItem(PENDING_UPDATE_KEY);
  } catch {
    // Storage may be unavailable; there is nothing to forget then.
  }
}
