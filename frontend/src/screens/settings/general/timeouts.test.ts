// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { normalizeSettings } from '../../../lib/settings';
import { committedTimeout, TIMEOUT_FIELDS, typedTimeout, withTimeout } from './timeouts';

const field = (member: string) => TIMEOUT_FIELDS.find((f) => f.member === member)!;

describe('time-out fields', () => {
  it.each<[string, string, number | null, number | null]>([
    // member, text, taken while typing, taken on leaving the field
    ['llmConnectSecs', '0', null, 1],
    ['llmConnectSecs', '1', 1, 1],
    ['llmConnectSecs', '120', 120, 120],
    ['llmConnectSecs', '121', null, 120],
    ['llmConnectSecs', '12.6', null, 13],
    ['llmConnectSecs', '-5', null, 1],
    ['llmConnectSecs', '', null, null],
    ['llmConnectSecs', 'abc', null, null],
    ['llmConnectSecs', 'Infinity', null, null],
    ['providerCheckSecs', '4', null, 5],
    ['providerCheckSecs', '300', 300, 300],
    ['downloadConnectSecs', '60', 60, 60],
    ['downloadReadSecs', '700', null, 600],
    ['downloadReadSecs', ' 30 ', 30, 30],
  ])('%s "%s"', (member, text, typed, committed) => {
    expect(typedTimeout(text, field(member))).toBe(typed);
    expect(committedTimeout(text, field(member))).toBe(committed);
  });

  it('replaces the whole object with one member changed', () => {
    const timeouts = normalizeSettings({}).networkTimeouts;
    const change = withTimeout(timeouts, 'downloadReadSecs', 600);
    expect(change).toEqual({ networkTimeouts: { ...timeouts, downloadReadSecs: 600 } });
    expect(change.networkTimeouts).not.toBe(timeouts);
  });
});
