// @vitest-environment node
import type { i18n as I18n } from 'i18next';
import { beforeAll, describe, expect, it } from 'vitest';
import {
  activeDays,
  aggregate,
  axisValues,
  chartY,
  GRID_Y,
  bucketFigures,
  comparison,
  executionTime,
  hasLegacy,
  labelIndexes,
  LABEL_GAP,
  placeLabels,
  peaks,
  periodName,
  rangeOf,
  readSnapshot,
  recordsIn,
  savedSeconds,
  scenarioRows,
  series,
  shortDuration,
  successRate,
  tooltipLabel,
  tooltipPlace,
  type Granularity,
  type UsageRecord,
} from './aggregate';
import { translations } from '../../../test/i18n';
import { inBerlinTime } from '../../../test/zone';

inBerlinTime();

const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

function record(bucketStartMs: number, extra: Partial<UsageRecord> = {}): UsageRecord {
  return {
    bucketStartMs,
    scenarioId: 'dictation',
    scenarioTitle: 'Dictation',
    source: 'voice',
    requestCount: 1,
    successCount: 1,
    insertedCount: 0,
    dispatchedCount: 0,
    clipboardFallbackCount: 0,
    successfulDurationMs: 1000,
    voiceWordCount: 40,
    voiceRecordingSeconds: 20,
    selectedTextCharCount: null,
    ...extra,
  };
}

describe('statistics sums', () => {
  it('counts inserted, dispatched and clipboard results as successes', () => {
    const a = aggregate([record(0, { requestCount: 3, successCount: 1, insertedCount: 1 })]);
    expect(a.successes).toBe(2);
    expect(a.requests).toBe(3);
    expect(successRate(a)).toBe(67);
  });

  it.each<[string, UsageRecord[], number | null]>([
    ['40 words in 20 s save 40 s', [record(0)], 40],
    ['talking longer than typing saves nothing', [record(0, { voiceWordCount: 10, voiceRecordingSeconds: 100 })], 0],
    ['a success without a word count makes it unknown', [record(0), record(1, { voiceWordCount: null })], null],
    ['a record without successes leaves the sums alone', [record(0), record(1, { successCount: 0, voiceWordCount: null, voiceRecordingSeconds: null })], 40],
    ['without voice successes there is nothing to save', [record(0, { source: 'selected_text', selectedTextCharCount: 12 })], null],
  ])('%s', (_name, records, saved) => {
    expect(savedSeconds(aggregate(records))).toBe(saved);
  });

  it('reads missing counts as 0 and missing values as not available', () => {
    const snapshot = readSnapshot({ detailedSinceMs: 5, hourly: [{ bucketStartMs: 1, source: 'voice', requestCount: 2, successCount: 1 }, { nonsense: true }] });
    expect(snapshot.hourly).toHaveLength(1);
    expect(snapshot.hourly[0]).toMatchObject({ insertedCount: 0, voiceWordCount: null, selectedTextCharCount: null });
  });

  it('counts legacy totals as present when either is above 0', () => {
    expect([hasLegacy(null), hasLegacy({ totalSeconds: 0, sessionCount: 0 }), hasLegacy({ totalSeconds: 0, sessionCount: 2 })]).toEqual([false, false, true]);
  });
});

describe('statistics periods', () => {
  it('splits the day the clocks go forward into 24 hour buckets', () => {
    const range = rangeOf('today', at(2026, 3, 29, 12), 0)!;
    expect(range.buckets).toHaveLength(24);
    expect(range.end - range.start).toBe(23 * 3600_000);
    expect(range.buckets[1]!.label).toBe('01:00-02:00');
    const figures = bucketFigures(range, [record(at(2026, 3, 29, 1, 30)), record(at(2026, 3, 29, 3, 30))]);
    expect(figures.map((f) => f.aggregate.successes).slice(0, 5)).toEqual([0, 1, 0, 1, 0]);
  });

  it('gives the day the clocks go back 25 hours', () => {
    const range = rangeOf('today', at(2026, 10, 25, 12), 0)!;
    expect(range.buckets).toHaveLength(24);
    expect(range.end - range.start).toBe(25 * 3600_000);
    expect(range.buckets.reduce((sum, b) => sum + (b.end - b.start), 0)).toBe(25 * 3600_000);
  });

  it('ends seven day buckets tomorrow, across the change', () => {
    const range = rangeOf('7d', at(2026, 3, 31, 9), 0)!;
    expect(range.buckets.map((b) => b.key)).toEqual(['2026-03-25', '2026-03-26', '2026-03-27', '2026-03-28', '2026-03-29', '2026-03-30', '2026-03-31']);
    expect(range.buckets[4]!.end - range.buckets[4]!.start).toBe(23 * 3600_000);
    expect(range.end).toBe(at(2026, 4, 1));
  });

  it('cuts 30 days into weeks that end on Mondays', () => {
    const range = rangeOf('30d', at(2026, 3, 31, 9), 0)!;
    expect(range.start).toBe(at(2026, 3, 2));
    expect(range.buckets.map((b) => b.label)).toEqual([
      '2026-03-02..2026-03-08',
      '2026-03-09..2026-03-15',
      '2026-03-16..2026-03-22',
      '2026-03-23..2026-03-29',
      '2026-03-30..2026-03-31',
    ]);
    const wednesday = rangeOf('30d', at(2026, 4, 2, 9), 0)!;
    expect(wednesday.buckets[0]!.label).toBe('2026-03-04..2026-03-08');
  });

  it.each<[string, number, string, number, string]>([
    ['ten days: day buckets from the very start', at(2026, 12, 10, 15, 30), 'day', 10, '2026-12-10'],
    ['five months: week buckets', at(2026, 7, 20), 'week', 22, '2026-07-20'],
    ['a year and a half: months', at(2025, 7, 1), 'month', 18, '2025-07'],
    ['three years: quarters', at(2024, 1, 5), 'quarter', 12, '2024-Q1'],
    ['ten years: years', at(2017, 3, 1), 'year', 10, '2017'],
    ['thirty-seven years: two years a bucket', at(1990, 6, 1), 'years', 19, '1990-1991'],
  ])('all, %s', (_name, since, granularity, count, firstKey) => {
    const range = rangeOf('all', at(2026, 12, 19, 12), since)!;
    expect(range.granularity).toBe(granularity);
    expect(range.buckets).toHaveLength(count);
    expect(range.buckets[0]!.key).toBe(firstKey);
    expect(range.buckets[0]!.start).toBe(since);
    expect(range.buckets.at(-1)!.end).toBe(at(2026, 12, 20));
  });

  it('has no range for "all" before detailed records began', () => {
    expect(rangeOf('all', at(2026, 12, 19), 0)).toBeNull();
    expect(rangeOf('all', at(2026, 12, 19), -5)).toBeNull();
  });

  it('takes a record by the start of its hour, end excluded', () => {
    const rs = [record(at(2026, 3, 30)), record(at(2026, 3, 31))];
    expect(recordsIn(rs, at(2026, 3, 30), at(2026, 3, 31))).toEqual([rs[0]]);
    expect(activeDays([record(at(2026, 3, 30, 1)), record(at(2026, 3, 30, 23)), record(at(2026, 3, 31, 0))])).toBe(2);
  });
});

describe('statistics comparison', () => {
  const now = at(2026, 6, 10, 12);
  const range = rangeOf('today', now, 0)!;
  const yesterday = at(2026, 6, 9, 10);
  const today = at(2026, 6, 10, 10);
  it.each<[string, UsageRecord[], ReturnType<typeof comparison>]>([
    ['more', [record(yesterday, { successCount: 2, requestCount: 2 }), record(today, { successCount: 3, requestCount: 3 })], { kind: 'more', percent: 50 }],
    ['fewer', [record(yesterday, { successCount: 4, requestCount: 4 }), record(today)], { kind: 'less', percent: 75 }],
    ['the same', [record(yesterday), record(today)], { kind: 'same', percent: 0 }],
    ['previous period with requests but no successes', [record(yesterday, { successCount: 0 }), record(today)], null],
    ['nothing before', [record(today)], null],
  ])('%s', (_name, records, expected) => {
    expect(comparison('today', range, records)).toEqual(expected);
  });

  it('is never made for "all"', () => {
    expect(comparison('all', rangeOf('all', now, at(2026, 6, 1))!, [record(today)])).toBeNull();
  });
});

describe('statistics peaks and texts', () => {
  const range = rangeOf('7d', at(2026, 6, 10, 12), 0)!;
  it.each<[string, UsageRecord[], { voice: number | null; text: number | null }]>([
    ['ties keep the earlier bucket', [record(at(2026, 6, 5)), record(at(2026, 6, 7))], { voice: 1, text: null }],
    ['voice and text in two buckets', [record(at(2026, 6, 5)), record(at(2026, 6, 8), { source: 'selected_text', selectedTextCharCount: 300 })], { voice: 1, text: 4 }],
    ['nothing saved is no peak', [record(at(2026, 6, 5), { voiceWordCount: 1, voiceRecordingSeconds: 60 })], { voice: null, text: null }],
  ])('%s', (_name, records, expected) => {
    expect(peaks(bucketFigures(range, records))).toEqual(expected);
  });

  const languages: Record<string, I18n> = {};
  beforeAll(async () => {
    for (const language of ['en', 'ru']) languages[language] = await translations(language);
  });
  // Each language writes its own units; Russian puts a no-break space before them.
  const shown = (text: string | null) => text?.replace(/\u00a0/g, ' ') ?? null;

  it.each<[string, number | null, string]>([
    ['en', null, '—'],
    ['en', 0, '0s'],
    ['en', 59, '59s'],
    ['en', 60, '1m'],
    ['en', 89, '1m'],
    ['en', 90, '2m'],
    ['en', 3600, '1h 0m'],
    ['en', 5430, '1h 31m'],
    ['en', 3_600_000, '1,000h 0m'],
    ['ru', null, '—'],
    ['ru', 36, '36 с'],
    ['ru', 60, '1 мин'],
    ['ru', 240, '4 мин'],
    ['ru', 5430, '1 ч 31 мин'],
    ['ru', 3_600_000, '1 000 ч 0 мин'],
  ])('%s: a short duration of %s s reads %s', (language, seconds, text) => {
    const i18n = languages[language]!;
    expect(shown(shortDuration(seconds, i18n.t, language))).toBe(text);
  });

  it.each<[string, number | null, string | null]>([
    ['en', null, null],
    ['en', 999, '999ms'],
    ['en', 1000, '1.0s'],
    ['en', 12345, '12.3s'],
    ['ru', 900, '900 мс'],
    ['ru', 5900, '5,9 с'],
    ['ru', 12345, '12,3 с'],
  ])('%s: an execution time of %s ms reads %s', (language, ms, text) => {
    const i18n = languages[language]!;
    expect(shown(executionTime(ms, i18n.t, language))).toBe(text);
  });

  it('names buckets for the peak sentence and the tooltip', () => {
    const hour = rangeOf('today', at(2026, 6, 10, 12), 0)!;
    expect(periodName(hour.buckets[9]!, 'hour', 'en')).toBe('09:00-10:00');
    expect(tooltipLabel(hour.buckets[9]!, 'hour', 'en')).toBe('Jun 10, 2026, 09:00-10:00');
    expect(periodName(range.buckets[0]!, 'day', 'en')).toBe('Jun 4');
    expect(tooltipLabel(range.buckets[0]!, 'day', 'en')).toBe('Jun 4, 2026');
    const weeks = rangeOf('30d', at(2026, 6, 10, 12), 0)!;
    expect(periodName(weeks.buckets[0]!, 'week', 'en')).toBe('May 12-May 17');
    expect(tooltipLabel(weeks.buckets[0]!, 'week', 'en')).toBe('May 12, 2026-May 17, 2026');
    const all = rangeOf('all', at(2026, 6, 10, 12), at(2026, 6, 1, 15, 30))!;
    expect(tooltipLabel(all.buckets[0]!, 'day', 'en')).toBe('Jun 1, 2026, 15:30-Jun 2, 2026, 00:00');
    const quarters = rangeOf('all', at(2026, 6, 10, 12), at(2023, 7, 1))!;
    expect(periodName(quarters.buckets[0]!, 'quarter', 'en')).toBe('Q3 2023');
  });
});

describe('statistics scenario rows', () => {
  it('keeps an old title apart and sorts by successes, then title', () => {
    const rows = scenarioRows(
      [
        record(1, { scenarioTitle: 'Dictation' }),
        record(2, { scenarioTitle: 'Old dictation' }),
        record(3, { scenarioTitle: 'Dictation' }),
        record(4, { scenarioId: 'fix', scenarioTitle: 'Fix', source: 'selected_text', selectedTextCharCount: 10 }),
      ],
      'en',
    );
    expect(rows.map((r) => [r.title, r.aggregate.successes])).toEqual([
      ['Dictation', 2],
      ['Fix', 1],
      ['Old dictation', 1],
    ]);
  });
});

describe('working-rhythm chart', () => {
  it('draws a series to its maximum and breaks the line at an unknown value', () => {
    const s = series([0, 4, null, 2]);
    expect(s.max).toBe(4);
    expect(s.points.map((p) => Math.round(p.y))).toEqual([120, 8, 120, 64]);
    expect(s.points.map((p) => Math.round(p.x))).toEqual([0, 333, 667, 1000]);
    expect(s.lines).toEqual(['M0 120 L333.33 8', 'M1000 64']);
    expect(s.areas[0]).toBe('M0 120 L0 120 L333.33 8 L333.33 120 Z');
  });

  it('puts a single bucket in the middle and a series of zeros on the base', () => {
    expect(series([3]).points).toEqual([{ x: 500, y: 8 }]);
    expect(series([0, 0]).points.map((p) => p.y)).toEqual([120, 120]);
  });

  // Each value stands beside the grid line at its own height: the middle line is half the maximum.
  it.each<[number, number[]]>([
    [5, [5, 2.5, 0]],
    [3, [3, 1.5, 0]],
    [2, [2, 1, 0]],
    [10, [10, 5, 0]],
    [1, [1, 0]],
  ])('the left axis for a maximum of %i', (max, values) => {
    expect(axisValues(max)).toEqual(values);
    expect(values.map((v) => chartY(v, max))).toEqual(max > 1 ? GRID_Y : [GRID_Y[0], GRID_Y[2]]);
  });

  it.each<[number, 'day' | 'week' | 'hour', number[]]>([
    [7, 'day', [0, 1, 2, 3, 4, 5, 6]],
    [24, 'hour', [0, 4, 8, 12, 15, 19, 23]],
    [5, 'week', [0, 1, 3, 4]],
  ])('labels %i buckets of %s', (n, g, indexes) => {
    expect(labelIndexes(n, g)).toEqual(indexes);
  });

  // A strip of the chart's width in the settings window: a 32 px axis on either side of the plot;
  // labels of the 10 px monospaced font, 6 px a character.
  it.each<[string, Granularity, number, number, number, number[]]>([
    ['every day of a week', 'day', 7, 10, 604, [0, 1, 2, 3, 4, 5, 6]],
    ['six of the hours of a day', 'hour', 24, 11, 604, [0, 5, 9, 14, 18, 23]],
    ['three of the five long week ranges of 30 days', 'week', 5, 22, 604, [0, 2, 4]],
    ['fewer days in a narrow strip', 'day', 7, 10, 200, [0, 3, 6]],
    ['a single bucket', 'day', 1, 10, 604, [0]],
    ['no label wider than the strip', 'week', 5, 22, 120, []],
    ['four spans of years', 'years', 6, 9, 604, [0, 2, 3, 5]],
  ])('places the bucket labels: %s', (_name, g, n, chars, space, indexes) => {
    const widths = Array.from({ length: n }, () => chars * 6);
    const placed = placeLabels(g, widths, space, { left: 32, width: space - 64 });
    expect(placed.map((p) => p.index)).toEqual(indexes);
    placed.forEach((p, k) => {
      expect(p.left).toBeGreaterThanOrEqual(0);
      expect(p.left + widths[p.index]!).toBeLessThanOrEqual(space);
      if (k > 0) expect(p.left).toBeGreaterThanOrEqual(placed[k - 1]!.left + widths[placed[k - 1]!.index]! + LABEL_GAP);
    });
  });

  it('centres a label under its point unless that would leave the strip', () => {
    const placed = placeLabels('day', [100, 60, 100], 604, { left: 32, width: 540 });
    expect(placed).toEqual([
      { index: 0, left: 0 },
      { index: 1, left: 272 },
      { index: 2, left: 504 },
    ]);
  });

  it.each<[string, number, number, { left: number; top: number }]>([
    ['right of the pointer', 100, 300, { left: 112, top: 180 }],
    ['left of it near the right edge', 700, 300, { left: 368, top: 180 }],
    ['inside the top edge', 100, 50, { left: 112, top: 8 }],
    ['inside the left edge on a narrow window', 200, 300, { left: 8, top: 180 }],
  ])('places the tooltip %s', (_name, x, y, place) => {
    const width = _name.includes('narrow') ? 400 : 800;
    expect(tooltipPlace(x, y, 100, { width, height: 600 })).toEqual(place);
  });
});
