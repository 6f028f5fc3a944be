// The local engine card's state: the language-model lists, the running downloads (followed
// through their events, so reopening the card loses none), the memory snapshot the tab polls,
// and the engine check.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorCode, isCancellation, localizeError } from '../../../lib/errors';
import type { Settings } from '../../../lib/settings';
import { cancel_llm_download_cmd, download_llm_model_cmd, get_active_downloads_cmd, get_llm_downloaded_models_cmd, get_llm_models_cmd, open_models_dir_cmd, verify_local_engine_cmd } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { useAppEvent } from '../../../shell/events';
import { logger } from '../../../shell/logger';
import type { FlushSave, UpdateSettings } from '../frame';
import { checks } from './drafts';
import { engineModelOf, engineSnapshots, useEngineSnapshot } from './engineSnapshot';
import { forChosenModel, type ChosenModel } from './memory';
import { LOCAL_ENGINE_ID } from './rules';
import { engineRows, readDownloads, type DownloadState, type EngineRow } from './engineModels';

export function useLocalEngine({ settings, updateSettings, flushSave }: { settings: Settings; updateSettings: UpdateSettings; flushSave: FlushSave }) {
  const { t } = useTranslation();
  const [catalog, setCatalog] = useState<unknown[] | null>(null);
  const [installed, setInstalled] = useState<unknown[]>([]);
  const [listError, setListError] = useState<string | null>(null);
  const [downloads, setDownloads] = useState<Record<string, DownloadState>>({});
  const [downloadError, setDownloadError] = useState<string | null>(null);
  const { snapshot, askedFor } = useEngineSnapshot();
  const latest = useRef({ settings, updateSettings, downloads });
  latest.current = { settings, updateSettings, downloads };
  const selected = engineModelOf(settings);

  const choose = useCallback((modelId: string) => {
    // A finished check spoke of the model chosen before.
    checks.edited(LOCAL_ENGINE_ID);
    latest.current.updateSettings((current) => {
      const has = current.providers.some((p) => p.id === LOCAL_ENGINE_ID);
      const engine = current.providers.find((p) => p.id === LOCAL_ENGINE_ID) ?? { id: LOCAL_ENGINE_ID, name: 'Local engine', baseUrl: '', apiKeySet: false, defaultModel: '', apiKind: 'localEngine', auth: 'missing' as const, maxRetries: 2, timeoutSecs: 60 };
      const next = { ...engine, defaultModel: modelId };
      return { providers: has ? current.providers.map((p) => (p.id === LOCAL_ENGINE_ID ? next : p)) : [next, ...current.providers] };
    });
  }, []);

  const loadLists = useCallback(async () => {
    try {
      const [available, present] = await Promise.all([get_llm_models_cmd(), get_llm_downloaded_models_cmd()]);
      setCatalog(Array.isArray(available) ? available : []);
      setInstalled(Array.isArray(present) ? present : []);
      setListError(null);
    } catch (e) {
      logger.warn(`[llm] failed to load model catalog: ${errorText(e)}`);
      setListError(localizeError(errorText(e), t));
    }
  }, [t]);

  useEffect(() => {
    void loadLists();
    get_active_downloads_cmd().then(
      (rows) => setDownloads((current) => ({ ...readDownloads(rows), ...current })),
      (e: unknown) => logger.warn(`[llm] failed to read active downloads: ${errorText(e)}`),
    );
  }, [loadLists]);
  useAppEvent('llm-models-updated', () => void loadLists());
  // The tab polls the snapshot; an opened card asks for a fresh one at once.
  useEffect(() => engineSnapshots.refresh(), []);

  useAppEvent<Record<string, unknown>>('download-progress', (p) => {
    if (p?.kind !== 'llm' || typeof p.model_id !== 'string') return;
    const id = p.model_id;
    setDownloads((current) => ({
      ...current,
      [id]: { progress: Number(p.progress) || 0, bytesDownloaded: Number(p.bytes_downloaded) || 0, totalBytes: Number(p.total_bytes) || 0, phase: p.phase === 'verifying' ? 'verifying' : 'downloading', stopping: current[id]?.stopping ?? false },
    }));
  });
  useAppEvent<Record<string, unknown>>('download-completed', (p) => {
    if (p?.kind !== 'llm' || typeof p.modelId !== 'string') return;
    const id = p.modelId;
    setDownloads((current) => {
      const next = { ...current };
      delete next[id];
      return next;
    });
    if (p.success === true) {
      void loadLists();
      choose(id);
      return;
    }
    const error = typeof p.error === 'string' ? p.error : '';
    if (isCancellation(error)) {
      logger.info('[llm] model download cancelled');
      return;
    }
    logger.warn(`[llm] model download failed: ${error}`);
    setDownloadError(localizeError(error, t));
  });

  const startDownload = async (modelId: string) => {
    setDownloadError(null);
    for (const other of Object.keys(latest.current.downloads)) {
      if (other === modelId) continue;
      await cancel_llm_download_cmd(other).catch((e: unknown) => logger.warn(`[llm] previous download cancel failed: ${errorText(e)}`));
    }
    setDownloads((current) => ({ ...current, [modelId]: current[modelId] ?? { progress: 0, bytesDownloaded: 0, totalBytes: 0, phase: 'downloading', stopping: false } }));
    // The command ends with the download; its outcome arrives as "download-completed".
    download_llm_model_cmd(modelId).catch((e: unknown) => {
      const text = errorText(e);
      if (!isCancellation(text)) logger.debug(`[llm] download command ended: ${text}`);
    });
  };

  const stopDownload = async (modelId: string) => {
    setDownloads((current) => (current[modelId] ? { ...current, [modelId]: { ...current[modelId], stopping: true } } : current));
    try {
      await cancel_llm_download_cmd(modelId);
    } catch (e) {
      setDownloadError(localizeError(errorText(e), t));
    }
  };

  const rows: EngineRow[] = engineRows(catalog ?? [], installed, downloads, selected);
  const rowsRef = useRef(rows);
  rowsRef.current = rows;
  const pick = (row: EngineRow) => {
    if (row.download) return;
    if (row.installed) choose(row.id);
    else void startDownload(row.id);
  };

  const chosenRow = rows.find((r) => r.id === selected);
  const chosen: ChosenModel = { id: selected, name: chosenRow?.name ?? selected, installed: selected === '' || catalog === null ? null : chosenRow?.installed === true };

  // ---- The check ------------------------------------------------------------------------------
  // The command checks the stored model, so the window saves the one just chosen first. A
  // missing model is told as this card can mend it: with the model button above the message.
  const checkFailure = (text: string): string => {
    if (errorCode(text) !== 'engine.model_missing') return localizeError(text, t);
    const id = engineModelOf(latest.current.settings);
    if (id === '') return t('settings.ai.local_engine.check_no_model');
    return t('settings.ai.local_engine.check_not_downloaded', { model: rowsRef.current.find((r) => r.id === id)?.name ?? id });
  };
  const verifyEngine = async () => {
    if (checks.check(LOCAL_ENGINE_ID)?.status === 'pending') return;
    checks.setCheck(LOCAL_ENGINE_ID, { status: 'pending', message: t('settings.ai.checking_endpoint'), field: null });
    try {
      if (!(await flushSave())) logger.warn('[llm] engine check runs on the stored settings: the save failed');
      const model = await verify_local_engine_cmd();
      checks.setCheck(LOCAL_ENGINE_ID, { status: 'success', message: t('settings.ai.local_engine.ready', { model }), field: null });
    } catch (e) {
      checks.setCheck(LOCAL_ENGINE_ID, { status: 'error', message: checkFailure(errorText(e)), field: null });
    }
    engineSnapshots.refresh();
  };

  const openFolder = () => open_models_dir_cmd('llm').catch((e: unknown) => logger.warn(`[llm] failed to open models folder: ${errorText(e)}`));

  const update = (row: EngineRow) => void startDownload(row.id);

  return { rows, update, catalogLoaded: catalog !== null, catalogEmpty: catalog !== null && catalog.length === 0, listError, downloadError, selected, pick, stopDownload, snapshot: forChosenModel(snapshot, selected), askedFor, chosen, verifyEngine, openFolder, downloads };
}

export type LocalEngineState = ReturnType<typeof useLocalEngine>;
