// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { durationText } from '../format';
import { BARS, lengthSeconds, samplesOf, seekBy, seekTo, waveform } from './wav';

// A 16 kHz mono 16-bit WAV file with the given samples, and optional chunks before "data".
export function wav(samples: number[], extra: { name: string; size: number }[] = [], dataChunk = true): ArrayBuffer {
  const chunks = extra.reduce((sum, c) => sum + 8 + c.size + (c.size % 2), 0);
  const header = dataChunk ? 12 + 24 + chunks + 8 : 44;
  const bytes = new ArrayBuffer(header + samples.length * 2);
  const view = new DataView(bytes);
  const put = (at: number, text: string) => [...text].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
  put(0, 'RIFF');
  view.setUint32(4, bytes.byteLength - 8, true);
  put(8, 'WAVE');
  let at = 12;
  if (dataChunk) {
    put(at, 'fmt ');
    view.setUint32(at + 4, 16, true);
    at += 24;
    for (const c of extra) {
      put(at, c.name);
      view.setUint32(at + 4, c.size, true);
      at += 8 + c.size + (c.size % 2);
    }
    put(at, 'data');
    view.setUint32(at + 4, samples.length * 2, true);
    at += 8;
  } else {
    at = 44;
  }
  samples.forEach((s, i) => view.setInt16(at + i * 2, s, true));
  return bytes;
}

describe('entry audio', () => {
  it.each<[string, ArrayBuffer, number]>([
    ['the plain header', wav([1, 2, 3]), 44],
    ['an odd-sized chunk before the data, padded', wav([1, 2, 3], [{ name: 'LIST', size: 7 }]), 44 + 16],
    ['no data chunk: byte 44', wav([1, 2, 3], [], false), 44],
  ])('finds the samples after %s', (_name, bytes, offset) => {
    expect(samplesOf(bytes)).toEqual({ offset, count: 3 });
  });

  it('draws 60 bars of the loudest sample each, against the loudest of all', () => {
    const samples = Array.from({ length: 6000 }, (_, i) => (i < 100 ? -16000 : i >= 5900 ? 8000 : 0));
    const bars = waveform(wav(samples, [{ name: 'LIST', size: 26 }]));
    expect(bars).toHaveLength(BARS);
    expect(bars[0]).toBe(1);
    expect(bars[1]).toBe(0);
    expect(bars[59]).toBe(0.5);
  });

  it('keeps a silent clip flat', () => {
    expect(waveform(wav(new Array(600).fill(0)))).toEqual(new Array(60).fill(0));
  });

  it('gives a 3.2 s clip the length 0:03', () => {
    const bytes = wav(new Array(51200).fill(0));
    expect(lengthSeconds(bytes)).toBeCloseTo(3.2);
    expect(durationText(lengthSeconds(bytes) * 1000)).toBe('0:03');
  });

  it.each<[number, 1 | -1, number]>([
    [10, 1, 15],
    [10, -1, 5],
    [2, -1, 0],
    [18, 1, 20],
  ])('seeks from %i s by 5 s (%i) to %i s in a 20 s clip', (from, direction, to) => {
    expect(seekBy(from, 20, direction)).toBe(to);
  });

  it('seeks a click to its share of the clip', () => {
    expect([seekTo(0.25, 20), seekTo(-1, 20), seekTo(2, 20)]).toEqual([5, 0, 20]);
  });
});
