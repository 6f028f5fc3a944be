import { describe, expect, it } from 'vitest';
import { adoptSnapshot, applyCompletion, applyProgress, NO_DOWNLOAD, progressRecord, type DownloadState } from './downloads';

const record = (modelId: string, progress = 10) => ({ modelId, bytesDownloaded: 1, totalBytes: 10, progress, phase: 'downloading' as const });
const tracking = (modelId: string | null, extra: Partial<DownloadState> = {}): DownloadState => ({ ...NO_DOWNLOAD, modelId, ...extra });

describe('download rules', () => {
  it.each([
    ['nothing tracked: the event tracks its model', tracking(null), 'a', 'a', 10],
    ['the tracked model', tracking('a', { progress: record('a', 5) }), 'a', 'a', 10],
    ['another model is ignored', tracking('a', { progress: record('a', 5) }), 'b', 'a', 5],
  ])('progress: %s', (_name, state, eventModel, trackedAfter, percentAfter) => {
    const next = applyProgress(state, record(eventModel));
    expect(next.modelId).toBe(trackedAfter);
    expect(next.progress?.progress).toBe(percentAfter);
  });

  it.each([
    ['the tracked model succeeded', tracking('a', { stopping: true }), { modelId: 'a', success: true, error: null }, true, ''],
    ['the tracked model failed', tracking('a'), { modelId: 'a', success: false, error: 'disk full' }, true, 'disk full'],
    ['the tracked model was cancelled', tracking('a', { stopping: true }), { modelId: 'a', success: false, error: 'Download cancelled' }, true, ''],
    ['nothing tracked', tracking(null), { modelId: 'a', success: false, error: 'boom' }, true, 'boom'],
    ['a late completion of another model', tracking('b'), { modelId: 'a', success: false, error: 'boom' }, false, ''],
  ])('completion: %s', (_name, state, completion, applied, error) => {
    const result = applyCompletion(state, completion);
    expect(result.applied).toBe(applied);
    expect(result.state.error).toBe(error);
    if (applied) expect(result.state).toMatchObject({ modelId: null, progress: null, stopping: false });
    else expect(result.state).toBe(state);
  });

  it('reads progress records defensively', () => {
    expect(progressRecord({ model_id: 'a', bytes_downloaded: 5, total_bytes: 10, progress: 150, phase: 'verifying' })).toEqual({ modelId: 'a', bytesDownloaded: 5, totalBytes: 10, progress: 100, phase: 'verifying' });
    expect(progressRecord({ progress: 'x' }, 'b')).toEqual({ modelId: 'b', bytesDownloaded: 0, totalBytes: 0, progress: 0, phase: 'downloading' });
    expect(progressRecord(null)).toBeNull();
    expect(progressRecord({ progress: 1 })).toBeNull();
  });

  it.each([
    ['prefers the selected model', [{ modelId: 'a', kind: 'stt' }, { modelId: 'b', kind: 'stt' }], [], 'b', 'b'],
    ['else the first of kind stt', [{ modelId: 'x', kind: 'llm' }, { modelId: 'a', kind: 'stt' }, { modelId: 'b', kind: 'stt' }], [], 'z', 'a'],
    ['skips models already seen in events', [{ modelId: 'a', kind: 'stt' }, { modelId: 'b', kind: 'stt' }], ['a'], null, 'b'],
    ['nothing running', [{ modelId: 'x', kind: 'llm' }], [], null, null],
    ['not a list', null, [], null, null],
  ])('snapshot: %s', (_name, rows, seen, selected, adopted) => {
    expect(adoptSnapshot(rows, new Set(seen), selected)?.modelId ?? null).toBe(adopted);
  });
});
