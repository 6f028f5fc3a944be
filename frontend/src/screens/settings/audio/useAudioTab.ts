// The audio tab's own state, shared by its sub-tabs while any of them is shown: the model
// lists, the tracked download, the engine line and the model test. Leaving the tab drops it;
// the next visit rebuilds the download from the snapshot and the events.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { Settings } from '../../../lib/settings';
import { get_stt_status_cmd, test_stt_model } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { logger } from '../../../shell/logger';
import { DownloadTracker, type DownloadState } from './model/downloads';
import { useSpeechModelLists, type SpeechModelListsState } from './model/lists';
import { activePathOf, selectedCatalogId } from './model/rows';

export type TestResult = { state: 'none' } | { state: 'running' } | { state: 'ok' } | { state: 'failed'; error: string };

export interface AudioTabState {
  models: SpeechModelListsState;
  activePath: string;
  selectedId: string | null;
  setSelectedId: (id: string) => void;
  download: DownloadState;
  // Downloads a model; the installed path the command answered, or null.
  startDownload: (modelId: string) => Promise<string | null>;
  stopDownload: () => void;
  // The engine's device as `get_stt_status_cmd` answered it, null until then.
  device: string | null;
  test: TestResult;
  runTest: () => void;
}

export const TEST_OK_MS = 8000;

export function useAudioTab(settings: Settings): AudioTabState {
  const models = useSpeechModelLists();
  const activePath = activePathOf(settings.sttModelPath);
  const [chosenId, setSelectedId] = useState<string | null>(null);
  const selectedId = selectedCatalogId(chosenId, models.lists, activePath);
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const refresh = models.refresh;
  const tracker = useMemo(() => new DownloadTracker(refresh), [refresh]);
  const loaded = useRef<() => void>(() => {});
  const listsReady = useMemo(() => new Promise<void>((resolve) => (loaded.current = resolve)), []);
  if (models.loaded) loaded.current();
  useEffect(() => {
    void tracker.start(() => selectedRef.current, listsReady);
    return () => tracker.dispose();
  }, [tracker, listsReady]);
  const download = useSyncExternalStore(tracker.listen, tracker.snapshot);

  const [device, setDevice] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    get_stt_status_cmd()
      .then((status) => {
        const value = typeof status === 'object' && status !== null ? (status as { device?: unknown }).device : null;
        if (live && typeof value === 'string') setDevice(value);
      })
      .catch((e: unknown) => logger.warn(`[audio] failed to read the speech engine status: ${errorText(e)}`));
    return () => {
      live = false;
    };
  }, []);

  const [test, setTest] = useState<TestResult>({ state: 'none' });
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const testRun = useRef(0);
  const runTest = useCallback(() => {
    const mine = ++testRun.current;
    setTest({ state: 'running' });
    test_stt_model(settingsRef.current).then(
      () => mine === testRun.current && setTest({ state: 'ok' }),
      (e: unknown) => mine === testRun.current && setTest({ state: 'failed', error: errorText(e) }),
    );
  }, []);
  useEffect(() => {
    if (test.state !== 'ok') return undefined;
    const timer = setTimeout(() => setTest((current) => (current.state === 'ok' ? { state: 'none' } : current)), TEST_OK_MS);
    return () => clearTimeout(timer);
  }, [test]);
  useEffect(
    () => () => {
      testRun.current += 1;
    },
    [],
  );

  return {
    models,
    activePath,
    selectedId,
    setSelectedId,
    download,
    startDownload: useCallback((modelId: string) => tracker.download(modelId), [tracker]),
    stopDownload: useCallback(() => void tracker.stop(), [tracker]),
    device,
    test,
    runTest,
  };
}
