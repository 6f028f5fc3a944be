// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { appHue, dayHeader, diskScale, durationText, entryStatus, pageLimit, reloadTarget, runTone, searchText, sizeText } from './format';
import { inBerlinTime } from '../../../test/zone';

inBerlinTime();

const at = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min).getTime();

describe('history diary rules', () => {
  it.each<[string, number, number, ReturnType<typeof dayHeader>]>([
    ['just after midnight is today', at(2026, 3, 30, 0, 1), at(2026, 3, 30, 9), { kind: 'today' }],
    ['just before midnight is yesterday', at(2026, 3, 29, 23, 59), at(2026, 3, 30, 9), { kind: 'yesterday' }],
    ['the day the clocks moved is yesterday the day after', at(2026, 3, 29, 1), at(2026, 3, 30, 0, 30), { kind: 'yesterday' }],
    ['earlier days show the date with the weekday', at(2026, 3, 27, 12), at(2026, 3, 30, 9), { kind: 'date', text: 'Friday, March 27' }],
  ])('%s', (_name, ms, now, header) => {
    expect(dayHeader(ms, now, 'en')).toEqual(header);
  });

  it('writes the weekday and month in the locale', () => {
    expect(dayHeader(at(2026, 3, 27, 12), at(2026, 3, 30), 'ru')).toEqual({ kind: 'date', text: 'пятница, 27 марта' });
  });

  it.each<[number, boolean, number]>([
    [0, false, 50],
    [180, false, 50],
    [20, true, 50],
    [180, true, 180],
  ])('with %i loaded (same query %s) a load collects %i', (loaded, same, target) => {
    expect(reloadTarget(loaded, same)).toBe(target);
  });

  it.each<[number, number, number]>([
    [50, 0, 50],
    [180, 0, 100],
    [180, 100, 80],
    [230, 200, 50],
  ])('a load of %i with %i collected asks for %i', (target, collected, limit) => {
    expect(pageLimit(target, collected)).toBe(limit);
  });

  it.each<[string, number]>([
    ['', 0],
    ['a', 97],
    ['ab', (97 * 31 + 98) % 360],
    ['org.gnome.TextEditor', appHue('org.gnome.TextEditor')],
    ['😀', ((0xd83d % 360) * 31 + 0xde00) % 360],
  ])('the tile hue of %s is %i', (key, hue) => {
    expect(appHue(key)).toBe(hue);
    expect(hue).toBeGreaterThanOrEqual(0);
    expect(hue).toBeLessThan(360);
  });

  it.each<[string, string, string]>([
    ['in_progress', 'busy', 'settings.history.entry.run_status.running'],
    ['done', 'ok', 'settings.history.entry.run_status.previewed'],
    ['fallback', 'warn', 'settings.history.diary.status.fallback'],
    ['empty_stt', 'danger', 'settings.history.diary.status.empty_stt'],
    ['stt_failed', 'danger', 'settings.history.entry.run_status.failed'],
    ['not_delivered', 'danger', 'settings.history.diary.status.not_delivered'],
    ['cancelled', 'muted', 'settings.history.entry.run_status.cancelled'],
    ['interrupted', 'muted', 'settings.history.entry.run_status.interrupted'],
    ['something new', 'danger', 'settings.history.entry.run_status.failed'],
  ])('the status %s has the tone %s', (status, tone, label) => {
    expect(entryStatus(status)).toEqual({ tone, label });
  });

  it.each<[string, string]>([
    ['typing_stopped', 'warn'],
    ['clipboard_fallback', 'warn'],
    ['inserted', 'ok'],
    ['empty', 'muted'],
    ['failed', 'danger'],
  ])('a run %s has the tone %s', (status, tone) => {
    expect(runTone(status)).toBe(tone);
  });

  it.each<[number, string, string]>([
    [0, 'en', '0 bytes'],
    [1, 'en', '1 byte'],
    [1023, 'en', '1,023 bytes'],
    [0, 'ru', '0 байт'],
    [2, 'ru', '2 байта'],
    [1536, 'en', '2 kB'],
    [5_000_000, 'en', '4.77 MB'],
    [50_000_000, 'en', '47.7 MB'],
    [500_000_000, 'en', '477 MB'],
    [3 * 1024 ** 4 * 1024, 'en', '3,072 TB'],
    [5_000_000, 'ru', '4,77 МБ'],
  ])('%i bytes read %s in %s', (bytes, locale, text) => {
    expect(sizeText(bytes, locale).replace(/\u00a0/g, ' ')).toBe(text);
  });

  it.each<[number, string[], number]>([
    [5_000_000, ['0', '2 MB', '4 MB', '6 MB'], 0.795],
    [900, ['0', '500 bytes', '1,000 bytes', '1,500 bytes'], 0.6],
    [3 * 1024, ['0', '1 kB', '2 kB', '3 kB'], 1],
    [1024 ** 3 * 0.5 + 1024 ** 2 * 10, ['0', '200 MB', '400 MB', '600 MB'], 0.87],
  ])('a total of %i bytes has the scale %j', (total, labels, fill) => {
    const scale = diskScale(total, 'en')!;
    expect(scale.labels.map((l) => l.replace(/\u00a0/g, ' '))).toEqual(labels);
    expect(scale.fill).toBeCloseTo(fill, 2);
  });

  it('has no scale for an empty history', () => {
    expect(diskScale(0, 'en')).toBeNull();
  });

  it.each<[number, string]>([
    [0, '0:00'],
    [3200, '0:03'],
    [59_600, '1:00'],
    [754_000, '12:34'],
  ])('%i ms last %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it.each<[string, string | null]>([
    ['  abc ', 'abc'],
    ['   ', null],
    ['', null],
  ])('the search "%s" is %s', (field, text) => {
    expect(searchText(field)).toBe(text);
  });
});
