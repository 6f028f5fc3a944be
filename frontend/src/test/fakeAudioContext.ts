// An audio context whose clock moves only when a test says so, and only while the context runs,
// as a real one's does; it keeps every source it made, so a test can tell which of them sounds.
export class FakeSource {
  buffer: { length: number; sampleRate: number } | null = null;
  onended: (() => void) | null = null;
  connected = false;
  // The clip offset it started from and the context time it started at; null until started.
  offset: number | null = null;
  startedAt = 0;
  stopped = false;
  ended = false;

  constructor(private readonly context: FakeAudioContext) {}

  connect(): void {
    this.connected = true;
  }
  disconnect(): void {
    this.connected = false;
  }
  start(_when: number, offset: number): void {
    // A real buffer source throws on a second start.
    if (this.offset !== null) throw new Error('InvalidStateError: start called twice');
    this.offset = offset;
    this.startedAt = this.context.currentTime;
  }
  stop(): void {
    if (this.offset === null) throw new Error('InvalidStateError: stop before start');
    if (this.stopped || this.ended) return;
    this.stopped = true;
    // A stopped source still reports its end, later, to whatever handler it then has.
    queueMicrotask(() => this.onended?.());
  }
  get sounding(): boolean {
    return this.offset !== null && !this.stopped && !this.ended && this.connected && this.context.state === 'running';
  }
}

export class FakeAudioContext {
  static made: FakeAudioContext[] = [];
  currentTime = 0;
  state: 'suspended' | 'running' | 'closed' = 'suspended';
  readonly destination = { kind: 'destination' };
  readonly sources: FakeSource[] = [];

  constructor() {
    FakeAudioContext.made.push(this);
  }

  createBuffer(_channels: number, length: number, sampleRate: number) {
    return { length, sampleRate, copyToChannel: () => {} };
  }
  createBufferSource(): FakeSource {
    if (this.state === 'closed') throw new Error('InvalidStateError: context closed');
    const source = new FakeSource(this);
    this.sources.push(source);
    return source;
  }
  async resume(): Promise<void> {
    if (this.state === 'closed') throw new Error('InvalidStateError: context closed');
    this.state = 'running';
  }
  async suspend(): Promise<void> {
    if (this.state === 'closed') throw new Error('InvalidStateError: context closed');
    this.state = 'suspended';
  }
  async close(): Promise<void> {
    this.state = 'closed';
  }

  // Moves the clock; a source that reaches its buffer's end ends.
  advance(seconds: number): void {
    if (this.state !== 'running') return;
    this.currentTime += seconds;
    for (const source of this.sources) {
      if (!source.sounding || !source.buffer) continue;
      const duration = source.buffer.length / source.buffer.sampleRate;
      if (source.offset! + (this.currentTime - source.startedAt) >= duration - 1e-9) {
        source.ended = true;
        source.onended?.();
      }
    }
  }
  get sounding(): FakeSource[] {
    return this.sources.filter((s) => s.sounding);
  }
}
