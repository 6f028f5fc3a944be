// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { buildReport, channelCount, checkPhase, effectiveDevice, energyMean, liveVerdict, noiseFloor, percentile, readFrame, readPreview, speechPeak, type MicFrame } from './micCheck';

// A recorded frame table: runs of [count, rmsDbfs, peakDbfs, clippedRatio], one frame every 50 ms
// from 50 ms on.
type Run = [count: number, rms: number, peak?: number, clipped?: number];
function recording(...runs: Run[]): MicFrame[] {
  const out: MicFrame[] = [];
  for (const [count, rms, peak = rms + 12, clipped = 0] of runs) {
    for (let i = 0; i < count; i += 1) out.push({ rmsDbfs: rms, peakDbfs: peak, clippedRatio: clipped, capturedMs: (out.length + 1) * 50, stalled: false });
  }
  return out;
}
// 60 frames of room noise: the first 3000 ms.
const ROOM: Run = [60, -62, -50];

describe('shared measures', () => {
  it.each([
    [[], 0.5, -120],
    [[-30], 0.9, -30],
    // n = 4: the median is index floor(0.5·4) = 2 of the sorted set, not the mean of the middle two.
    [[-10, -40, -20, -30], 0.5, -20],
    [[-10, -40, -20, -30], 0.25, -30],
    // floor(0.99·4) = 3; q = 1 would be 4, held at n − 1.
    [[-10, -40, -20, -30], 1, -10],
    [[5, 1, 4, 2, 3], 0.1, 1],
  ])('percentile of %j at %d is %d', (values, q, expected) => {
    expect(percentile(values, q)).toBe(expected);
  });

  it('averages levels as power: one loud frame outweighs many quiet ones', () => {
    expect(energyMean([])).toBe(-120);
    expect(energyMean([-20, -20])).toBeCloseTo(-20, 9);
    // The dB mean would be −40; the power mean is 10·log10((0.01 + 1e-6) / 2).
    expect(energyMean([-20, -60])).toBeCloseTo(10 * Math.log10((1e-2 + 1e-6) / 2), 9);
  });

  it('takes the noise floor as the median of the first 3000 ms, else the 0.1 percentile of all', () => {
    expect(noiseFloor(recording([30, -70], [30, -50], [20, -10]))).toBe(-50);
    const late = recording([10, -40], [10, -30]).map((f) => ({ ...f, capturedMs: f.capturedMs + 5000 }));
    expect(noiseFloor(late)).toBe(-40);
  });

  it('takes the third-highest peak, or the lowest of fewer than three', () => {
    expect(speechPeak([])).toBe(-120);
    expect(speechPeak([-3])).toBe(-3);
    expect(speechPeak([-3, -9])).toBe(-9);
    expect(speechPeak([-1, -20, -2, -15, -0.5])).toBe(-2);
  });
});

describe('check phase', () => {
  it.each<[string, MicFrame[], ReturnType<typeof checkPhase>]>([
    ['silence at 1500 ms', recording([30, -62]), { phase: 'silence', remainingMs: 1500, progress: 0.5 }],
    ['waiting for the first word', recording(ROOM, [40, -62]), { phase: 'waiting', remainingMs: 8000 }],
    ['no word within 10 s of the noise phase', recording(ROOM, [200, -62]), { phase: 'done' }],
    ['speaking for 2 s', recording(ROOM, [20, -62], [41, -25]), { phase: 'speech', remainingMs: 6000, progress: 0.25 }],
    ['8 s after the first word', recording(ROOM, [20, -62], [161, -25]), { phase: 'done' }],
    // Voiced needs the floor + 10 dB and −55: −56 is loud against a −75 room but still not voice.
    ['below the absolute speech minimum', recording([60, -75], [40, -56]), { phase: 'waiting', remainingMs: 8000 }],
  ])('%s', (_, frames, expected) => {
    expect(checkPhase(frames)).toEqual(expected);
  });
});

describe('report', () => {
  it.each<[string, MicFrame[], boolean, Parameters<typeof buildReport>[2], string]>([
    ['a steady voice in the zone', recording(ROOM, [160, -24, -12]), false, null, 'ok'],
    ['a silent speaker', recording(ROOM, [200, -62]), false, null, 'no_speech'],
    ['nine voiced frames are not speech', recording(ROOM, [9, -24], [150, -62]), false, null, 'no_speech'],
    ['quiet speech, boost off', recording(ROOM, [160, -40, -30]), false, null, 'boost'],
    ['quiet speech, boost on', recording(ROOM, [160, -40, -30]), true, null, 'louder'],
    ['a low peak although the level is fine', recording(ROOM, [160, -30, -29]), false, null, 'boost'],
    ['three clipped frames whatever the level', recording(ROOM, [157, -40, -30], [3, -40, -0.5]), false, null, 'quieter'],
    ['two clipped frames are not enough', recording(ROOM, [158, -24, -12], [2, -24, -0.5]), false, null, 'ok'],
    ['a clipped share counts as clipped', recording(ROOM, [157, -24, -12], [3, -24, -12, 0.01]), false, null, 'quieter'],
    ['a speech peak above −6', recording(ROOM, [160, -24, -5]), false, null, 'quieter'],
    ['the device stage clipped', recording(ROOM, [160, -24, -12]), false, { peakDbfs: -0.5, clippedRatio: 0, stage: 'device' }, 'quieter'],
    ['the device stage clean', recording(ROOM, [160, -24, -12]), false, { peakDbfs: -8, clippedRatio: 0.001, stage: 'post_platform' }, 'ok'],
  ])('%s', (_, frames, boost, input, expected) => {
    expect(buildReport(frames, boost, input).recommendation).toBe(expected);
  });

  it('measures the speech frames after the noise phase', () => {
    const frames = recording(ROOM, [20, -62], [40, -30, -20], [40, -20, -10], [1, -20, -3]);
    const report = buildReport(frames, false, null);
    expect(report.noiseFloorDbfs).toBe(-62);
    expect(report.voicedFrames).toBe(81);
    expect(report.speechLowDbfs).toBe(-30);
    expect(report.speechHighDbfs).toBe(-20);
    expect(report.speechRmsDbfs).toBeCloseTo(energyMean([...Array(40).fill(-30), ...Array(41).fill(-20)]), 9);
    // The single −3 peak is the highest; the third-highest is a −10.
    expect(report.speechPeakDbfs).toBe(-10);
    expect(report.clippedFrames).toBe(0);
  });

  it('judges only the last 440 frames', () => {
    // 100 clipped frames early on fall out of the window; the room's 60 frames too, so the
    // floor becomes the 0.1 percentile of what is left.
    const frames = recording(ROOM, [100, -24, -0.2], [440, -24, -12]);
    const report = buildReport(frames, false, null);
    expect(report.frames).toHaveLength(440);
    expect(report.clippedFrames).toBe(0);
  });
});

describe('live verdict', () => {
  it.each<[string, MicFrame[], string]>([
    ['in the zone', recording(ROOM, [30, -25, -15]), 'level_good'],
    ['quiet', recording(ROOM, [30, -45, -35]), 'level_quiet'],
    ['a hot peak among the last 30 frames', recording(ROOM, [29, -25, -15], [1, -25, -4]), 'level_hot'],
    // The loudest voiced frame counts, not the last one.
    ['a pause after loud words', recording(ROOM, [20, -25, -15], [10, -62, -50]), 'level_good'],
  ])('%s', (_, frames, verdict) => {
    expect(liveVerdict(frames).verdict).toBe(verdict);
  });
});

describe('devices and records', () => {
  const devices = [
    { name: 'usb', isDefault: false, channels: 2 },
    { name: 'built-in', isDefault: true, channels: 1 },
  ];
  it.each([
    ['', 'raw', 0, 'built-in'],
    ['usb', 'raw', 2, 'usb'],
    ['usb', 'voice', 0, 'usb'],
    ['gone', 'raw', 0, null],
  ])('device %j under %s: %d channels to choose', (selected, backend, channels, effective) => {
    expect(channelCount(devices, selected, backend)).toBe(channels);
    expect(effectiveDevice(devices, selected)?.name ?? null).toBe(effective);
  });

  it('reads frames and previews defensively', () => {
    expect(readFrame(null)).toBeNull();
    expect(readFrame({ rmsDbfs: 'x', capturedMs: 100, stalled: 1 })).toEqual({ rmsDbfs: -120, peakDbfs: -120, clippedRatio: 0, capturedMs: 100, stalled: false });
    expect(readPreview({ wav: '', platform: { agc: true, bypass: 'x' }, input: { peakDbfs: -3 } })).toEqual({
      platform: { agc: true, bypass: null },
      input: { peakDbfs: -3, rmsDbfs: -120, clippedRatio: 0, stage: 'device' },
    });
  });
});
