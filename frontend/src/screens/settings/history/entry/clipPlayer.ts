// Plays an entry's clip from its samples in memory. WebKitGTK's media element over a blob of the
// file lost pauses and seeks in its GStreamer pipeline (the clip went on to its end, and a later
// play stalled at its start) and kept a stream on the sound server after the element was gone;
// a buffer source on an audio context has no pipeline of its own to get out of step. The context
// is suspended while nothing plays, which takes its stream off the sound server.
import { SAMPLE_RATE } from './wav';

// What the player needs of the Web Audio API; a test gives its own.
export interface SourceNode {
  buffer: unknown;
  onended: (() => void) | null;
  connect(destination: unknown): unknown;
  disconnect(): void;
  start(when: number, offset: number): void;
  stop(): void;
}
export interface Context {
  readonly currentTime: number;
  readonly destination: unknown;
  createBuffer(channels: number, length: number, rate: number): { copyToChannel(data: Float32Array, channel: number): void };
  createBufferSource(): SourceNode;
  resume(): Promise<void>;
  suspend(): Promise<void>;
  close(): Promise<void>;
}

// One context serves the page: made at the first play, suspended whenever nothing plays, never
// closed with an entry. With a context per entry, closed as the entry closed, WebKitGTK on a
// loaded machine could leave the next entry's new context with a resume that never settled
// (Play turned to Pause at 0:00 and nothing sounded).
let pageContext: Context | null = null;
export const pageAudioContext = (): Context =>
  (pageContext ??= new AudioContext() as unknown as Context);

// Closes the page's context; the next play makes another. The page itself never needs it (the
// context lives as long as the window): a test calls it to start from a page that played nothing.
export function closePageAudio(): void {
  void pageContext?.close().catch(() => {});
  pageContext = null;
}

export class ClipPlayer {
  private context: Context | null = null;
  private buffer: unknown = null;
  private source: SourceNode | null = null;
  // Where the clip is while paused, and where the playing source started, in clip and context time.
  private offset = 0;
  private startedAt = 0;
  // Whether the playing source has started: until its context has resumed, the clip is still
  // where it was put, and the last start's time says nothing.
  private started = false;
  private closed = false;
  readonly length: number;

  constructor(
    private readonly samples: Float32Array,
    private readonly onEnded: () => void,
    private readonly makeContext: () => Context = pageAudioContext,
  ) {
    this.length = samples.length / SAMPLE_RATE;
  }

  get playing(): boolean {
    return this.source !== null;
  }

  position(): number {
    if (!this.source || !this.context || !this.started) return this.offset;
    return Math.min(this.length, this.offset + Math.max(0, this.context.currentTime - this.startedAt));
  }

  async play(): Promise<void> {
    if (this.closed || this.source) return;
    if (!this.context) {
      this.context = this.makeContext();
      const buffer = this.context.createBuffer(1, Math.max(1, this.samples.length), SAMPLE_RATE);
      buffer.copyToChannel(this.samples, 0);
      this.buffer = buffer;
    }
    if (this.offset >= this.length) this.offset = 0;
    const context = this.context;
    const source = context.createBufferSource();
    source.buffer = this.buffer;
    source.connect(context.destination);
    source.onended = () => {
      // Only the end of the clip itself; a source stopped by pause or seek has already gone.
      if (this.source !== source) return;
      this.source = null;
      this.offset = this.length;
      void context.suspend().catch(() => {});
      this.onEnded();
    };
    this.source = source;
    this.started = false;
    await context.resume();
    if (this.source !== source) return;
    this.startedAt = context.currentTime;
    this.started = true;
    source.start(0, this.offset);
  }

  pause(): void {
    if (!this.source || !this.context) return;
    this.offset = this.position();
    this.drop();
    void this.context.suspend().catch(() => {});
  }

  seek(seconds: number): void {
    const to = Math.min(this.length, Math.max(0, seconds));
    if (!this.source) {
      this.offset = to;
      return;
    }
    this.drop();
    this.offset = to;
    void this.play();
  }

  // The entry is gone: its sound stops and the shared context goes quiet.
  close(): void {
    this.closed = true;
    const playing = this.source !== null;
    this.drop();
    if (playing) void this.context?.suspend().catch(() => {});
    this.context = null;
  }

  private drop(): void {
    const source = this.source;
    this.source = null;
    if (!source) return;
    source.onended = null;
    try {
      source.stop();
    } catch {
      // A source not started yet (its context still resuming) has nothing to stop.
    }
    source.disconnect();
  }
}
