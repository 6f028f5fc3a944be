// What the player reads of an entry's WAV file: where the samples start, the waveform and the
// length.
export const SAMPLE_RATE = 16000;
export const BARS = 60;
export const SEEK_STEP_S = 5;

export interface Samples {
  offset: number;
  count: number;
}

// The "data" chunk, found by walking the chunks after the 12-byte header; a file without one is
// read from byte 44, as the plain header lays it out.
export function samplesOf(bytes: ArrayBuffer): Samples {
  const view = new DataView(bytes);
  const name = (at: number) => String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
  let at = 12;
  while (at + 8 <= bytes.byteLength) {
    const size = view.getUint32(at + 4, true);
    if (name(at) === 'data') {
      const start = at + 8;
      const length = Math.min(size, bytes.byteLength - start);
      return { offset: start, count: Math.floor(length / 2) };
    }
    at += 8 + size + (size % 2);
  }
  const start = Math.min(44, bytes.byteLength);
  return { offset: start, count: Math.floor((bytes.byteLength - start) / 2) };
}

// The largest absolute sample of each of 60 equal parts, against the largest of all (at least 1).
export function waveform(bytes: ArrayBuffer): number[] {
  const { offset, count } = samplesOf(bytes);
  const view = new DataView(bytes);
  const peaks = new Array<number>(BARS).fill(0);
  for (let i = 0; i < count; i += 1) {
    const bar = Math.min(BARS - 1, Math.floor((i * BARS) / count));
    const value = Math.abs(view.getInt16(offset + i * 2, true));
    if (value > peaks[bar]!) peaks[bar] = value;
  }
  const top = Math.max(1, ...peaks);
  return peaks.map((p) => p / top);
}

export function lengthSeconds(bytes: ArrayBuffer): number {
  return samplesOf(bytes).count / SAMPLE_RATE;
}

// The position after an arrow key, kept inside the clip.
export function seekBy(position: number, length: number, direction: 1 | -1): number {
  return Math.min(length, Math.max(0, position + direction * SEEK_STEP_S));
}

// The position of a click on the waveform at `share` (0 to 1) of its width.
export function seekTo(share: number, length: number): number {
  return Math.min(1, Math.max(0, share)) * length;
}

// The samples as the sound card takes them: 16-bit values scaled to -1..1.
export function pcmOf(bytes: ArrayBuffer): Float32Array {
  const { offset, count } = samplesOf(bytes);
  const view = new DataView(bytes);
  const out = new Float32Array(count);
  for (let i = 0; i < count; i += 1) out[i] = view.getInt16(offset + i * 2, true) / 32768;
  return out;
}
