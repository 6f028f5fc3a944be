// The speech-model download the audio tab tracks: which model, its last progress record, the
// stopping flag and the error line, kept outside React so that the events, the snapshot of
// running downloads and the download command's own return all go through one set of rules.
import { isCancellation } from '../../../../lib/errors';
import { cancel_stt_download_cmd, download_stt_model_cmd, get_active_downloads_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { subscribe } from '../../../../shell/events';
import { logger } from '../../../../shell/logger';
import type { DownloadProgress } from './rows';

export interface DownloadState {
  modelId: string | null;
  progress: DownloadProgress | null;
  stopping: boolean;
  // The raw error text (localised when drawn), '' for none.
  error: string;
}

export const NO_DOWNLOAD: DownloadState = { modelId: null, progress: null, stopping: false, error: '' };

type Loose = Record<string, unknown>;
const isObject = (v: unknown): v is Loose => typeof v === 'object' && v !== null && !Array.isArray(v);
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

// A progress record from a "download-progress" payload or a snapshot row's `progress`.
export function progressRecord(raw: unknown, modelId?: string): DownloadProgress | null {
  if (!isObject(raw)) return null;
  const id = typeof raw.model_id === 'string' ? raw.model_id : modelId;
  if (!id) return null;
  return {
    modelId: id,
    bytesDownloaded: count(raw.bytes_downloaded),
    totalBytes: count(raw.total_bytes),
    progress: Math.max(0, Math.min(100, count(raw.progress))),
    phase: raw.phase === 'verifying' ? 'verifying' : 'downloading',
  };
}

// A progress event counts only when nothing is tracked or it is the tracked model's.
export function applyProgress(state: DownloadState, progress: DownloadProgress): DownloadState {
  if (state.modelId !== null && state.modelId !== progress.modelId) return state;
  return { ...state, modelId: progress.modelId, progress };
}

export interface Completion {
  modelId: string;
  success: boolean;
  error: string | null;
}

export function completionRecord(raw: unknown): Completion | null {
  if (!isObject(raw) || typeof raw.modelId !== 'string') return null;
  const error = raw.error === null || raw.error === undefined ? null : typeof raw.error === 'string' ? raw.error : errorText(raw.error);
  return { modelId: raw.modelId, success: raw.success === true, error };
}

// A completion of the tracked model (or with none tracked) ends the download; one of another
// model (a download cancelled for this one) changes nothing.
export function applyCompletion(state: DownloadState, completion: Completion): { state: DownloadState; applied: boolean } {
  if (state.modelId !== null && state.modelId !== completion.modelId) return { state, applied: false };
  const failure = !completion.success && completion.error && !isCancellation(completion.error) ? completion.error : state.error;
  return { state: { modelId: null, progress: null, stopping: false, error: failure }, applied: true };
}

// From the snapshot of running downloads: the rows of kind "stt" whose model no event has
// spoken of, preferring the selected model, else the first.
export function adoptSnapshot(rows: unknown, seen: ReadonlySet<string>, selectedId: string | null): { modelId: string; progress: DownloadProgress | null } | null {
  if (!Array.isArray(rows)) return null;
  const candidates = rows.filter((r): r is Loose => isObject(r) && r.kind === 'stt' && typeof r.modelId === 'string' && !seen.has(r.modelId));
  const chosen = candidates.find((r) => r.modelId === selectedId) ?? candidates[0];
  if (!chosen) return null;
  const id = chosen.modelId as string;
  return { modelId: id, progress: progressRecord(chosen.progress, id) };
}

export interface DownloadCommands {
  download: (modelId: string) => Promise<string>;
  cancel: (modelId: string) => Promise<unknown>;
  activeDownloads: () => Promise<unknown[]>;
}

const COMMANDS: DownloadCommands = { download: download_stt_model_cmd, cancel: cancel_stt_download_cmd, activeDownloads: get_active_downloads_cmd };

// One tracker per showing of the audio tab. `refresh` fetches the model lists again.
export class DownloadTracker {
  private state: DownloadState = NO_DOWNLOAD;
  private listeners = new Set<() => void>();
  private seen = new Set<string>();
  private request = 0;
  private subscriptions: { stop: () => void }[] = [];
  private disposed = false;

  constructor(
    private readonly refresh: () => Promise<unknown>,
    private readonly commands: DownloadCommands = COMMANDS,
  ) {}

  snapshot = (): DownloadState => this.state;

  listen = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(next: DownloadState): void {
    if (this.disposed || next === this.state) return;
    this.state = next;
    for (const l of this.listeners) l();
  }

  setError(error: string): void {
    this.set({ ...this.state, error });
  }

  // Subscribes to the two events, then (once the lists are there, so that the selected model is
  // known) adopts what the snapshot shows running.
  async start(selectedId: () => string | null, listsReady: Promise<unknown> = Promise.resolve()): Promise<void> {
    const progress = subscribe<unknown>('download-progress', (payload) => this.onProgress(payload));
    const completed = subscribe<unknown>('download-completed', (payload) => this.onCompleted(payload));
    this.subscriptions.push(progress, completed);
    try {
      await Promise.all([progress.ready, completed.ready, listsReady]);
      const rows = await this.commands.activeDownloads();
      if (this.disposed || this.state.modelId !== null) return;
      const adopted = adoptSnapshot(rows, this.seen, selectedId());
      if (adopted) this.set({ ...this.state, modelId: adopted.modelId, progress: adopted.progress });
    } catch (e) {
      logger.error(`[stt] failed to synchronize downloads: ${errorText(e)}`);
    }
  }

  dispose(): void {
    this.disposed = true;
    for (const s of this.subscriptions) s.stop();
    this.subscriptions = [];
    this.listeners.clear();
  }

  private onProgress(payload: unknown): void {
    if (!isObject(payload) || payload.kind !== 'stt') return;
    const record = progressRecord(payload);
    if (!record) return;
    this.seen.add(record.modelId);
    this.set(applyProgress(this.state, record));
  }

  private onCompleted(payload: unknown): void {
    if (!isObject(payload) || payload.kind !== 'stt') return;
    const completion = completionRecord(payload);
    if (!completion) return;
    this.seen.add(completion.modelId);
    const { state, applied } = applyCompletion(this.state, completion);
    if (!applied) return;
    this.set(state);
    void this.refresh();
  }

  // Downloads a model; resolves with the installed path that the command answered, or null
  // when it failed, was cancelled, was already running or a newer request took over.
  async download(modelId: string): Promise<string | null> {
    if (this.state.modelId === modelId) return null;
    const previous = this.state.modelId;
    const mine = ++this.request;
    this.set({ modelId, progress: null, stopping: false, error: '' });
    if (previous !== null) {
      try {
        await this.commands.cancel(previous);
      } catch (e) {
        logger.warn(`[audio] previous download cancel failed: ${errorText(e)}`);
      }
      if (mine !== this.request) return null;
    }
    let path: string | null = null;
    try {
      const answer = await this.commands.download(modelId);
      await this.refresh();
      // The command answers the installed folder as an absolute path; that path is the one to
      // activate, whatever the lists show by now.
      path = typeof answer === 'string' && answer !== '' ? answer : null;
    } catch (e) {
      const message = errorText(e);
      logger.error(`Download failed: ${message}`);
      if (!isCancellation(message) && mine === this.request) this.set({ ...this.state, error: message });
    } finally {
      if (mine === this.request) this.set({ ...this.state, modelId: null, progress: null, stopping: false });
    }
    return mine === this.request ? path : null;
  }

  async stop(): Promise<void> {
    const modelId = this.state.modelId;
    if (modelId === null) return;
    this.set({ ...this.state, stopping: true });
    try {
      await this.commands.cancel(modelId);
    } catch (e) {
      this.set({ ...this.state, stopping: false, error: errorText(e) });
    }
  }
}
