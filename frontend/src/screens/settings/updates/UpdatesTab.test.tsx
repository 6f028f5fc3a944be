import { act, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { settingsWindow } from '../../../test/settingsWindow';

const { native: nativeOf, advance, press, byTestId, mount, savedKeys, savedPayloads } = settingsWindow();
const open = async (settings: Record<string, unknown> = {}) => {
  await mount({ settings });
  await press(byTestId('settings-tab-updates'));
};
const pressed = (group: string) => [...byTestId(group).querySelectorAll('[aria-pressed="true"]')].map((b) => b.textContent);
const offer = { currentVersion: '1.55.0', version: '1.56.0', date: null, body: '' };

describe('updates tab', () => {
  it('stores the automatic check and an interval in seconds; a stored 7200 shows no item', async () => {
    await open({ autoUpdateCheckIntervalSecs: 7200 });
    expect(pressed('updates-interval')).toEqual([]);
    expect([...byTestId('updates-interval').querySelectorAll('button')].map((b) => b.textContent)).toEqual(['1 h', '3 h', '6 h', '24 h']);
    await press(byTestId('updates-auto-check'));
    await press(screen.getByRole('button', { name: '6 h' }));
    expect(pressed('updates-interval')).toEqual(['6 h']);
    await advance(1500);
    expect(savedKeys()).toEqual([['autoUpdateCheckEnabled', 'autoUpdateCheckIntervalSecs']]);
    expect(savedPayloads()[0]!.settings).toMatchObject({ autoUpdateCheckEnabled: true, autoUpdateCheckIntervalSecs: 21600 });
  });

  it('clears the skipped version with a channel change', async () => {
    await open({ updateChannel: 'stable', skippedUpdateVersion: '1.56.0' });
    expect(pressed('updates-channel')).toEqual(['Stable']);
    await press(screen.getByRole('button', { name: 'Beta' }));
    await advance(1500);
    expect(savedKeys()).toEqual([['updateChannel', 'skippedUpdateVersion']]);
    expect(savedPayloads()[0]!.settings).toMatchObject({ updateChannel: 'beta', skippedUpdateVersion: null });
  });

  it('runs the manual check with the button disabled, and shows its result', async () => {
    let answer: (v: unknown) => void = () => {};
    await open();
    expect(byTestId('updates-current-version').textContent).toBe('1.55.0');
    expect(screen.getByText('Never')).toBeTruthy();
    expect(byTestId('updates-status').textContent).toBe('No manual check yet.');
    nativeOf().commands.set('check_for_app_update', () => new Promise((resolve) => (answer = resolve)));
    await press(byTestId('updates-check-now'));
    expect((byTestId('updates-check-now') as HTMLButtonElement).disabled).toBe(true);
    expect(byTestId('updates-status').textContent).toBe('Checking for updates…');
    await act(async () => {
      answer(offer);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(byTestId('updates-status').textContent).toBe('Version 1.56.0 is available.');
    expect(byTestId('updates-status').closest('[data-has-update]')).not.toBeNull();
    expect((byTestId('updates-check-now') as HTMLButtonElement).disabled).toBe(false);
    nativeOf().commands.set('check_for_app_update', () => Promise.reject('feed: HTTP 502'));
    await press(byTestId('updates-check-now'));
    expect(byTestId('updates-status').textContent).toBe('feed: HTTP 502');
  });

  it.each<[string, () => unknown, string]>([
    ['error text', () => Promise.reject('feed: HTTP 502'), 'feed: HTTP 502'],
    ['found version', () => offer, 'Version 1.56.0 is available.'],
  ])('keeps the manual check\'s own %s through a later automatic check that finds nothing', async (_name, manual, text) => {
    await open({ autoUpdateCheckEnabled: true, autoUpdateCheckIntervalSecs: 3600, lastUpdateCheckAt: new Date().toISOString() });
    nativeOf().commands.set('check_for_app_update', manual);
    await press(byTestId('updates-check-now'));
    expect(byTestId('updates-status').textContent).toBe(text);
    nativeOf().commands.set('check_for_app_update', () => null);
    await advance(3600 * 1000);
    expect(nativeOf().invoked('check_for_app_update')).toHaveLength(2);
    expect(byTestId('updates-status').textContent).toBe(text);
  });

  it('keeps showing the manual result after an automatic check, and the last check time', async () => {
    nativeOf().commands.set('check_for_app_update', () => offer);
    await open({ autoUpdateCheckEnabled: true, lastUpdateCheckAt: '2026-03-04T05:06:00Z' });
    // The automatic check at start found the update, yet no manual check ran.
    expect(nativeOf().invoked('check_for_app_update')).toHaveLength(1);
    expect(byTestId('updates-status').textContent).toBe('No manual check yet.');
    expect(screen.queryByText('Never')).toBeNull();
    expect(screen.getByText(new Date('2026-03-04T05:06:00Z').toLocaleString('en', { dateStyle: 'short', timeStyle: 'short' }))).toBeTruthy();
  });
});
