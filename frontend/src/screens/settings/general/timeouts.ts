// The network time-out fields of the general tab: which member each edits, its range, and when
// a typed text becomes a value.
import type { NetworkTimeouts } from '../../../lib/settings';

export interface TimeoutField {
  member: keyof NetworkTimeouts;
  label: string;
  hint: string;
  min: number;
  max: number;
}

export const TIMEOUT_FIELDS: TimeoutField[] = [
  { member: 'llmConnectSecs', label: 'settings.general.timeouts.connect', hint: 'settings.general.timeouts.connect_hint', min: 1, max: 120 },
  { member: 'providerCheckSecs', label: 'settings.general.timeouts.check', hint: 'settings.general.timeouts.check_hint', min: 5, max: 300 },
  { member: 'downloadConnectSecs', label: 'settings.general.timeouts.download_connect', hint: 'settings.general.timeouts.download_connect_hint', min: 1, max: 120 },
  { member: 'downloadReadSecs', label: 'settings.general.timeouts.download_read', hint: 'settings.general.timeouts.download_read_hint', min: 5, max: 600 },
];

function numberOf(text: string): number | null {
  if (text.trim() === '') return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

// While typing: only an integer within the range is taken over.
export function typedTimeout(text: string, field: TimeoutField): number | null {
  const value = numberOf(text);
  return value !== null && Number.isInteger(value) && value >= field.min && value <= field.max ? value : null;
}

// On leaving the field: any finite number, rounded and clamped into the range; anything else
// is dropped.
export function committedTimeout(text: string, field: TimeoutField): number | null {
  const value = numberOf(text);
  return value === null ? null : Math.min(field.max, Math.max(field.min, Math.round(value)));
}

// A change replaces the whole object, with the one member changed.
export function withTimeout(timeouts: NetworkTimeouts, member: keyof NetworkTimeouts, value: number): { networkTimeouts: NetworkTimeouts } {
  return { networkTimeouts: { ...timeouts, [member]: value } };
}
