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

  const update = { currentVersion: '1.5.0', version: '1.6.0', date: null, body: '' };
  it.each<[string, Parameters<typeof statusRow>[0], string | null, string | undefined, boolean]>([
    ['any check that runs shows checking', { status: 'checking', lastManualResult: 'upToDate', availableUpdate: null, error: null }, 'settings.updates.status_checking', undefined, false],
    ['a manual check found an update', { status: 'available', lastManualResult: 'available', availableUpdate: update, error: null }, 'settings.updates.status_available', undefined, true],
    ['a manual check found nothing', { status: 'upToDate', lastManualResult: 'upToDate', availableUpdate: null, error: null }, 'settings.updates.status_up_to_date', undefined, false],
    ['a manual check failed with a text', { status: 'error', lastManualResult: 'error', availableUpdate: null, error: 'feed: HTTP 502' }, null, 'feed: HTTP 502', false],
    ['a manual check failed without one', { status: 'upToDate', lastManualResult: 'error', availableUpdate: null, error: null }, 'settings.updates.status_error', undefined, false],
    ['after an automatic check only: idle', { status: 'available', lastManualResult: 'none', availableUpdate: update, error: null }, 'settings.updates.status_idle', undefined, false],
    ['an automatic failure after a manual success', { status: 'error', lastManualResult: 'upToDate', availableUpdate: null, error: 'x' }, 'settings.updates.status_up_to_date', undefined, false],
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
