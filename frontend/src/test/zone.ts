import { afterAll, vi } from 'vitest';

// Runs the calling test file in a zone with daylight saving: Berlin moves its clocks on
// 29 March 2026 (02:00 → 03:00) and on 25 October 2026 (03:00 → 02:00). Called at the top of the
// file, before the suites are collected, since some build their dates there; the zone is put
// back after the file, so other files keep theirs.
export function inBerlinTime(): void {
  vi.stubEnv('TZ', 'Europe/Berlin');
  afterAll(() => {
    vi.unstubAllEnvs();
  });
}
