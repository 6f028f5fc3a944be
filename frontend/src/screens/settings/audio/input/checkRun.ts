// One microphone check from its start to its report, outside React: the check belongs to the
// audio tab, not to the input sub-tab's screen, so switching sub-tabs keeps it running and its
// report shown. The page's event loop drives it: frames arrive on the channel, a 500 ms watchdog
// notices a microphone that never delivers.
import { createChannel, type BridgeChannel } from '../../../../shell/bridge';
import { start_mic_diagnostics_cmd, stop_mic_monitor_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { logger } from '../../../../shell/logger';
import { buildReport, checkPhase, KEPT_FRAMES, NO_FRAME_TIMEOUT_MS, readFrame, readPreview, WATCHDOG_TICK_MS, type MicFrame, type MicPreview, type MicReport } from './micCheck';

export type CheckStatus = 'idle' | 'running' | 'finishing';
export type CheckError = 'no_signal' | 'start_failed';

export interface CheckState {
  status: CheckStatus;
  // True once the start command has resolved, until the check ends.
  monitoring: boolean;
  frames: MicFrame[];
  report: MicReport | null;
  error: CheckError | null;
  preview: MicPreview | null;
  // The preview's number: a new preview voids the enhanced clip asked for an older one.
  previewId: number;
  boostAtStart: boolean;
}

const IDLE: CheckState = { status: 'idle', monitoring: false, frames: [], report: null, error: null, preview: null, previewId: 0, boostAtStart: false };

export class CheckRun {
  private state: CheckState = IDLE;
  private listeners = new Set<() => void>();
  // Raised by every start and every ending, so that answers of an older check are dropped.
  private generation = 0;
  private channel: BridgeChannel<unknown> | null = null;
  private watchdog: ReturnType<typeof setInterval> | null = null;
  private gotFrame = false;
  private startedAt = 0;

  snapshot = (): CheckState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private put(change: Partial<CheckState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  async start(flushSave: () => Promise<boolean>, boost: boolean): Promise<void> {
    if (this.state.status !== 'idle') return;
    // The check captures with the stored device and back end: what the user just chose must be
    // stored first.
    await flushSave();
    if (this.state.status !== 'idle') return;
    const generation = ++this.generation;
    this.gotFrame = false;
    this.startedAt = Date.now();
    this.put({ status: 'running', monitoring: false, frames: [], report: null, error: null, preview: null, boostAtStart: boost });
    const channel = createChannel<unknown>((message) => this.onFrame(generation, message));
    this.channel = channel;
    try {
      await start_mic_diagnostics_cmd(channel);
    } catch (e) {
      if (generation !== this.generation) return;
      logger.error(`Mic monitor start failed: ${errorText(e)}`);
      this.end('start_failed');
      return;
    }
    if (generation !== this.generation) {
      // Cancelled while the start was under way: the monitor it opened is ours to close.
      void this.stopMonitor();
      return;
    }
    this.put({ monitoring: true });
    this.watchdog = setInterval(() => {
      if (generation === this.generation && !this.gotFrame && Date.now() - this.startedAt > NO_FRAME_TIMEOUT_MS) this.end('no_signal');
    }, WATCHDOG_TICK_MS);
  }

  cancel(): void {
    this.end(null);
  }

  // Leaving the audio tab: the check ends without a report and nothing of it stays.
  leave(): void {
    this.end(null);
    this.put({ ...IDLE, previewId: this.state.previewId + 1 });
  }

  // Clears the report (the "Done" button).
  done(): void {
    if (this.state.status === 'idle') this.put({ report: null, preview: null, error: null, frames: [] });
  }

  private onFrame(generation: number, message: unknown): void {
    if (generation !== this.generation || this.state.status !== 'running') return;
    const frame = readFrame(message);
    if (!frame) return;
    this.gotFrame = true;
    const frames = [...this.state.frames, frame].slice(-KEPT_FRAMES);
    this.put({ frames });
    if (frame.stalled) this.end('no_signal');
    else if (checkPhase(frames).phase === 'done') void this.finish(generation);
  }

  private async finish(generation: number): Promise<void> {
    this.put({ status: 'finishing' });
    this.stopWatchdog();
    this.closeChannel();
    let preview: MicPreview | null = null;
    try {
      preview = readPreview(await stop_mic_monitor_cmd());
    } catch (e) {
      logger.warn(`stopMicMonitor error: ${errorText(e)}`);
    }
    if (generation !== this.generation) return;
    this.generation += 1;
    const report = buildReport(this.state.frames, this.state.boostAtStart, preview?.input);
    this.put({ status: 'idle', monitoring: false, report, preview, previewId: this.state.previewId + 1 });
  }

  private end(error: CheckError | null): void {
    if (this.state.status === 'idle') return;
    this.generation += 1;
    this.stopWatchdog();
    const opened = this.channel !== null || this.state.monitoring;
    this.closeChannel();
    if (opened) void this.stopMonitor();
    this.put({ status: 'idle', monitoring: false, frames: [], error });
  }

  private async stopMonitor(): Promise<void> {
    try {
      await stop_mic_monitor_cmd();
    } catch (e) {
      logger.warn(`stopMicMonitor error: ${errorText(e)}`);
    }
  }

  private stopWatchdog(): void {
    if (this.watchdog !== null) clearInterval(this.watchdog);
    this.watchdog = null;
  }

  private closeChannel(): void {
    this.channel?.close();
    this.channel = null;
  }
}

// The page's one check: the audio tab's sub-tabs come and go, the check stays.
export const checkRun = new CheckRun();
