// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { activeInterval, channelChange, lastCheckedText, statusRow } from './rows';

describe('updates tab rows', () => {
  it.each<[number, number | null]>([
    [3600, 3600],
    [10800, 10800],
    [21600, 21600],
    [86400, 86400],
    [7200, null],
    [900, null],
  ])('interval %i shows %s as active', (stored, active) => {
    expect(activeInterval(stored)).toBe(active);
  });

  it.each([
    ['beta', 'beta'],
    ['stable', 'stable'],
    ['nightly', 'stable'],
  ])('choosing the %s channel stores %s and clears the skipped version', (choice, stored) => {
    expect(channelChange(choice)).toEqual({ updateChannel: stored, skippedUpdateVersion: null });
  });

  it.each<[string, Parameters<typeof statusRow>[0], string | null, string | undefined, boolean]>([
    ['any check that runs shows checking', { status: 'checking', lastManualResult: 'upToDate', manualVersion: null, manualError: null }, 'settings.updates.status_checking', undefined, false],
    ['a manual check found an update', { status: 'available', lastManualResult: 'available', manualVersion: '1.6.0', manualError: null }, 'settings.updates.status_available', undefined, true],
    ['a manual check found one that a later automatic check no longer offers', { status: 'upToDate', lastManualResult: 'available', manualVersion: '1.6.0', manualError: null }, 'settings.updates.status_available', undefined, true],
    ['a manual check found nothing', { status: 'upToDate', lastManualResult: 'upToDate', manualVersion: null, manualError: null }, 'settings.updates.status_up_to_date', undefined, false],
    ['a manual check failed with a text', { status: 'error', lastManualResult: 'error', manualVersion: null, manualError: 'feed: HTTP 502' }, null, 'feed: HTTP 502', false],
    ['a manual failure stays through a later automatic success', { status: 'upToDate', lastManualResult: 'error', manualVersion: null, manualError: 'feed: HTTP 502' }, null, 'feed: HTTP 502', false],
    ['a manual check failed without one', { status: 'upToDate', lastManualResult: 'error', manualVersion: null, manualError: null }, 'settings.updates.status_error', undefined, false],
    ['after an automatic check only: idle', { status: 'available', lastManualResult: 'none', manualVersion: null, manualError: null }, 'settings.updates.status_idle', undefined, false],
    ['an automatic failure after a manual success', { status: 'error', lastManualResult: 'upToDate', manualVersion: null, manualError: null }, 'settings.updates.status_up_to_date', undefined, false],
  ])('%s', (_name, check, key, text, hasUpdate) => {
    const row = statusRow(check);
    expect(row.key).toBe(key);
    expect(row.text).toBe(text);
    expect(row.hasUpdate).toBe(hasUpdate);
    if (key === 'settings.updates.status_available') expect(row.params).toEqual({ version: '1.6.0' });
  });

  it('shows the last check as a short local date and time, or nothing', () => {
    expect(lastCheckedText('2026-03-04T05:06:00Z', 'en')).toMatch(/^\d{1,2}\/\d{1,2}\/\d{2}, \d{1,2}:\d{2}\s?(AM|PM)$/);
    expect(lastCheckedText(null, 'en')).toBeNull();
    expect(lastCheckedText('yesterday', 'en')).toBeNull();
  });
});
