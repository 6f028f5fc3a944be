// What the updates tab shows: the interval choices, the channel change and the status row.
import type { Settings } from '../../../lib/settings';
import type { UpdateCheckState } from '../../update/updateCheck';

export const INTERVALS = [3600, 10800, 21600, 86400] as const;

// The active interval item: none for a stored value that is not one of the four.
export function activeInterval(seconds: number): number | null {
  return (INTERVALS as readonly number[]).includes(seconds) ? seconds : null;
}

// A version skipped on one channel is offered again on the other.
export function channelChange(choice: string): Pick<Settings, 'updateChannel' | 'skippedUpdateVersion'> {
  return { updateChannel: choice === 'beta' ? 'beta' : 'stable', skippedUpdateVersion: null };
}

export interface StatusRow {
  key: string | null;
  params?: Record<string, unknown>;
  // The error text itself when `key` is null.
  text?: string;
  hasUpdate: boolean;
}

// Any check shows that it runs; otherwise the row keeps the last manual check's result.
export function statusRow(check: Pick<UpdateCheckState, 'status' | 'lastManualResult' | 'manualVersion' | 'manualError'>): StatusRow {
  if (check.status === 'checking') return { key: 'settings.updates.status_checking', hasUpdate: false };
  switch (check.lastManualResult) {
    case 'available':
      return { key: 'settings.updates.status_available', params: { version: check.manualVersion ?? '' }, hasUpdate: true };
    case 'upToDate':
      return { key: 'settings.updates.status_up_to_date', hasUpdate: false };
    case 'error':
      return check.manualError ? { key: null, text: check.manualError, hasUpdate: false } : { key: 'settings.updates.status_error', hasUpdate: false };
    default:
      return { key: 'settings.updates.status_idle', hasUpdate: false };
  }
}

// `lastUpdateCheckAt` as a short local date and time; null when there is none to show.
export function lastCheckedText(at: string | null, language: string): string | null {
  if (!at) return null;
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleString(language, { dateStyle: 'short', timeStyle: 'short' });
}
