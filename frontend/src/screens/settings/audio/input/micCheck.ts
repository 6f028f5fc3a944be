// The microphone check's judgement, computed in the page from the level frames the application
// streams: the room's noise floor from the first 3 s, then the voice against the dictation zone.
// Levels are dBFS, times milliseconds.

export const FLOOR_DBFS = -120;
export const SPEECH_MARGIN_DB = 10;
export const SPEECH_MIN_DBFS = -55;
export const MIN_VOICED_FRAMES = 10;
export const CLIP_RATIO = 0.01;
export const CLIP_PEAK_DBFS = -1;
export const NOISE_PHASE_MS = 3000;
export const SPEECH_PHASE_MS = 8000;
export const SPEECH_WAIT_MS = 10000;
export const NO_FRAME_TIMEOUT_MS = 2500;
export const WATCHDOG_TICK_MS = 500;
export const SCALE_MIN_DBFS = -60;
export const ZONE_LOW_DBFS = -35;
export const ZONE_HIGH_DBFS = -6;
export const KEPT_FRAMES = 460;
export const REPORT_FRAMES = 440;
export const RECENT_FRAMES = 30;

export interface MicFrame {
  rmsDbfs: number;
  peakDbfs: number;
  clippedRatio: number;
  capturedMs: number;
  stalled: boolean;
}

export interface PreviewInput {
  peakDbfs?: number;
  rmsDbfs?: number;
  clippedRatio?: number;
  stage?: string;
}

export interface MicPreview {
  wav?: string;
  platform?: { agc?: boolean | null; bypass?: boolean | null };
  input?: PreviewInput;
}

export type Recommendation = 'ok' | 'quieter' | 'boost' | 'louder' | 'no_speech';
export type Tone = 'ok' | 'warning' | 'bad' | 'neutral';

export interface MicReport {
  recommendation: Recommendation;
  noiseFloorDbfs: number;
  speechRmsDbfs: number;
  speechLowDbfs: number;
  speechHighDbfs: number;
  speechPeakDbfs: number;
  clippedFrames: number;
  voicedFrames: number;
  frames: MicFrame[];
}

const finite = (value: unknown, fallback: number): number => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

// A frame as the channel delivers it; members that are missing or not numbers read as silence.
export function readFrame(message: unknown): MicFrame | null {
  if (message === null || typeof message !== 'object') return null;
  const m = message as Record<string, unknown>;
  return {
    rmsDbfs: finite(m.rmsDbfs, FLOOR_DBFS),
    peakDbfs: finite(m.peakDbfs, FLOOR_DBFS),
    clippedRatio: finite(m.clippedRatio, 0),
    capturedMs: finite(m.capturedMs, 0),
    stalled: m.stalled === true,
  };
}

export function percentile(values: readonly number[], q: number): number {
  if (values.length === 0) return FLOOR_DBFS;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
}

// The mean taken over power, not over decibels: a few loud frames weigh as much as they sound.
export function energyMean(levels: readonly number[]): number {
  if (levels.length === 0) return FLOOR_DBFS;
  const mean = levels.reduce((sum, level) => sum + 10 ** (level / 10), 0) / levels.length;
  return 10 * Math.log10(mean);
}

export function noiseFloor(frames: readonly MicFrame[]): number {
  const quiet = frames.filter((f) => f.capturedMs <= NOISE_PHASE_MS).map((f) => f.rmsDbfs);
  return quiet.length > 0 ? percentile(quiet, 0.5) : percentile(frames.map((f) => f.rmsDbfs), 0.1);
}

export function voicedThreshold(floor: number): number {
  return Math.max(floor + SPEECH_MARGIN_DB, SPEECH_MIN_DBFS);
}

export const isClipped = (frame: MicFrame): boolean => frame.clippedRatio >= CLIP_RATIO || frame.peakDbfs > CLIP_PEAK_DBFS;

export type CheckPhase =
  | { phase: 'silence'; remainingMs: number; progress: number }
  | { phase: 'waiting'; remainingMs: number }
  | { phase: 'speech'; remainingMs: number; progress: number }
  | { phase: 'done' };

export function checkPhase(frames: readonly MicFrame[]): CheckPhase {
  const t = frames.length > 0 ? frames[frames.length - 1]!.capturedMs : 0;
  if (t <= NOISE_PHASE_MS) return { phase: 'silence', remainingMs: NOISE_PHASE_MS - t, progress: t / NOISE_PHASE_MS };
  const threshold = voicedThreshold(noiseFloor(frames));
  const first = frames.find((f) => f.capturedMs > NOISE_PHASE_MS && f.rmsDbfs >= threshold);
  if (!first) return t - NOISE_PHASE_MS >= SPEECH_WAIT_MS ? { phase: 'done' } : { phase: 'waiting', remainingMs: SPEECH_PHASE_MS };
  const s = t - first.capturedMs;
  if (s >= SPEECH_PHASE_MS) return { phase: 'done' };
  return { phase: 'speech', remainingMs: Math.max(0, SPEECH_PHASE_MS - s), progress: Math.min(1, s / SPEECH_PHASE_MS) };
}

// The third-highest peak, so that one or two stray clicks do not count as the voice's peak.
export function speechPeak(peaks: readonly number[]): number {
  if (peaks.length === 0) return FLOOR_DBFS;
  const sorted = [...peaks].sort((a, b) => b - a);
  return sorted[Math.min(2, sorted.length - 1)]!;
}

export function buildReport(allFrames: readonly MicFrame[], boostAtStart: boolean, input: PreviewInput | null | undefined): MicReport {
  const frames = allFrames.slice(-REPORT_FRAMES);
  const floor = noiseFloor(frames);
  const threshold = voicedThreshold(floor);
  const after = frames.filter((f) => f.capturedMs > NOISE_PHASE_MS);
  const voiced = after.filter((f) => f.rmsDbfs >= threshold).map((f) => f.rmsDbfs);
  const level = energyMean(voiced);
  const peak = speechPeak(after.map((f) => f.peakDbfs));
  const clipped = after.filter(isClipped).length;
  const inputClipped = !!input && (finite(input.clippedRatio, 0) >= CLIP_RATIO || finite(input.peakDbfs, FLOOR_DBFS) > CLIP_PEAK_DBFS);
  let recommendation: Recommendation;
  if (voiced.length < MIN_VOICED_FRAMES) recommendation = 'no_speech';
  else if (inputClipped || clipped >= 3 || peak > ZONE_HIGH_DBFS) recommendation = 'quieter';
  else if (level < ZONE_LOW_DBFS || peak < -28) recommendation = boostAtStart ? 'louder' : 'boost';
  else recommendation = 'ok';
  return {
    recommendation,
    noiseFloorDbfs: floor,
    speechRmsDbfs: level,
    speechLowDbfs: percentile(voiced, 0.25),
    speechHighDbfs: percentile(voiced, 0.75),
    speechPeakDbfs: peak,
    clippedFrames: clipped,
    voicedFrames: voiced.length,
    frames,
  };
}

export function recommendationTone(recommendation: Recommendation): Tone {
  if (recommendation === 'ok') return 'ok';
  return recommendation === 'quieter' ? 'bad' : 'warning';
}

// The live level's tone while the user speaks.
export function liveTone(level: number, recentPeak: number): Tone {
  if (recentPeak > ZONE_HIGH_DBFS) return 'bad';
  return level < ZONE_LOW_DBFS ? 'warning' : 'ok';
}

export interface LiveVerdict {
  level: number;
  peak: number;
  tone: Tone;
  verdict: 'level_hot' | 'level_quiet' | 'level_good';
}

// What the speech phase shows: the highest peak of the last 30 frames, and the loudest voiced
// frame among them once 3 s have passed (the last level when none is voiced).
export function liveVerdict(frames: readonly MicFrame[]): LiveVerdict {
  const recent = frames.slice(-RECENT_FRAMES);
  const last = frames.length > 0 ? frames[frames.length - 1]!.rmsDbfs : FLOOR_DBFS;
  const peak = recent.length > 0 ? Math.max(...recent.map((f) => f.peakDbfs)) : FLOOR_DBFS;
  const threshold = voicedThreshold(noiseFloor(frames));
  const voiced = recent.filter((f) => f.capturedMs > NOISE_PHASE_MS && f.rmsDbfs >= threshold).map((f) => f.rmsDbfs);
  const level = voiced.length > 0 ? Math.max(...voiced) : last;
  const tone = liveTone(level, peak);
  return { level, peak, tone, verdict: tone === 'bad' ? 'level_hot' : tone === 'warning' ? 'level_quiet' : 'level_good' };
}

// Where a level sits on the scale from −60 to 0 dBFS, 0 to 1.
export function scalePosition(level: number): number {
  return Math.min(1, Math.max(0, (level - SCALE_MIN_DBFS) / -SCALE_MIN_DBFS));
}

export interface InputDevice {
  name: string;
  isDefault: boolean;
  channels: number;
}

export function readDevices(value: unknown): InputDevice[] {
  if (!Array.isArray(value)) return [];
  const out: InputDevice[] = [];
  for (const row of value) {
    if (row === null || typeof row !== 'object') continue;
    const r = row as Record<string, unknown>;
    if (typeof r.name !== 'string') continue;
    out.push({ name: r.name, isDefault: r.isDefault === true, channels: Math.max(0, Math.floor(finite(r.channels, 1))) });
  }
  return out;
}

export function defaultDevice(devices: readonly InputDevice[]): InputDevice | null {
  return devices.find((d) => d.isDefault) ?? null;
}

// The device a capture would use: the chosen one by name, else the default; none when the chosen
// device is not connected.
export function effectiveDevice(devices: readonly InputDevice[], selected: string): InputDevice | null {
  if (selected === '') return defaultDevice(devices);
  return devices.find((d) => d.name === selected) ?? null;
}

// The channel select exists only where it can matter: a multichannel device read raw (the
// sound server's voice processing always gives one channel).
export function channelCount(devices: readonly InputDevice[], selected: string, backend: string): number {
  const device = effectiveDevice(devices, selected);
  return backend === 'raw' && device && device.channels > 1 ? device.channels : 0;
}

export function readPreview(value: unknown): MicPreview | null {
  if (value === null || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const out: MicPreview = {};
  if (typeof v.wav === 'string' && v.wav !== '') out.wav = v.wav;
  if (v.platform !== null && typeof v.platform === 'object') {
    const p = v.platform as Record<string, unknown>;
    const flag = (x: unknown) => (typeof x === 'boolean' ? x : null);
    out.platform = { agc: flag(p.agc), bypass: flag(p.bypass) };
  }
  if (v.input !== null && typeof v.input === 'object') {
    const i = v.input as Record<string, unknown>;
    out.input = {
      peakDbfs: finite(i.peakDbfs, FLOOR_DBFS),
      rmsDbfs: finite(i.rmsDbfs, FLOOR_DBFS),
      clippedRatio: finite(i.clippedRatio, 0),
      stage: typeof i.stage === 'string' ? i.stage : 'device',
    };
  }
  return out;
}
