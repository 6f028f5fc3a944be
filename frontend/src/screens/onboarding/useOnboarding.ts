// The onboarding's state: the step, the model's activation, download and check, the trial
// dictation and the finish. The pages only draw what this gives them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { isCancellation, localizeError } from '../../lib/errors';
import type { Settings } from '../../lib/settings';
import { cancel_stt_download_cmd, complete_onboarding, download_stt_model_cmd, get_unmapped_hotkey_keys, save_configuration, test_stt_model } from '../../shell/commands';
import { useConfig } from '../../shell/config';
import { errorText } from '../../shell/errorText';
import { useAppEvent } from '../../shell/events';
import { logger } from '../../shell/logger';
import { usePermissions, type PermissionId } from '../../shell/permissions';
import { useSpeechModelLists } from '../settings/audio/model/lists';
import { activePathOf, customId, customPathList, type DownloadProgress, type ModelRow, type SpeechModelLists } from '../settings/audio/model/rows';
import {
  followFlow,
  missingHotkeyKeys,
  modelStatus,
  needsAutomaticCheck,
  nextStep,
  outcome,
  previousStep,
  progressOf,
  STEPS,
  type MissingHotkeyKeys,
  type ModelCheck,
  type Step,
  type TrialFlow,
} from './rules';

const PERMISSION_POLL_MS = 2000;

export interface DownloadState {
  id: string | null;
  stopping: boolean;
  progress: DownloadProgress | null;
  // Localised; '' for none.
  error: string;
}

const NO_DOWNLOAD: DownloadState = { id: null, stopping: false, progress: null, error: '' };

function configured(settings: Settings, path: string): Settings {
  return { ...settings, sttModelPath: { kind: 'configured', path } };
}

export function useOnboarding(close: () => void) {
  const { t } = useTranslation();
  const config = useConfig();
  const permissions = usePermissions({ pollMs: PERMISSION_POLL_MS });
  const models = useSpeechModelLists();
  const [step, setStep] = useState<Step>('welcome');
  useEffect(() => logger.info(`[init] onboarding step: ${step}`), [step]);

  // The active path follows the setting, and an activation's success sets it at once.
  const settingPath = activePathOf(config.settings.sttModelPath);
  const [activePath, setActivePath] = useState(settingPath);
  useEffect(() => setActivePath(settingPath), [settingPath]);

  const [check, setCheck] = useState<ModelCheck | null>(null);
  const [confirmedPath, setConfirmedPath] = useState<string | null>(null);
  const [download, setDownload] = useState<DownloadState>(NO_DOWNLOAD);
  const downloadRef = useRef(download);
  downloadRef.current = download;
  const [activatingId, setActivatingId] = useState<string | null>(null);
  const [activationError, setActivationError] = useState('');
  const [flow, setFlow] = useState<TrialFlow>({ phase: 'idle', error: null });
  const [trialText, setTrialText] = useState('');
  const [finishing, setFinishing] = useState(false);
  const [finishError, setFinishError] = useState('');
  const [missingKeys, setMissingKeys] = useState<MissingHotkeyKeys[]>([]);

  // Every activation and check is numbered; only the newest may set the result.
  const action = useRef(0);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const latest = useRef({ settings: config.settings, scenarios: config.scenarios, lists: models.lists, activePath });
  latest.current = { settings: config.settings, scenarios: config.scenarios, lists: models.lists, activePath };

  const onModelStep = step === 'model' && models.loaded;
  useEffect(() => {
    if (onModelStep) logger.info(`[models] onboarding model lists loaded: ${latest.current.lists.installed.length} installed, ${latest.current.lists.catalog.length} in the catalog`);
  }, [onModelStep]);

  const status = modelStatus(activePath, check);
  const busy = activatingId !== null || download.id !== null;

  const runCheck = useCallback((path: string) => {
    const mine = ++action.current;
    setCheck({ path, status: 'checking' });
    test_stt_model(configured(latest.current.settings, path)).then(
      () => {
        logger.info(`[models] onboarding check of ${path}: ok`);
        if (live.current && mine === action.current) setCheck({ path, status: 'ok' });
      },
      (e: unknown) => {
        logger.warn(`[models] onboarding check of ${path} failed: ${errorText(e)}`);
        if (live.current && mine === action.current) setCheck({ path, status: 'failed', error: errorText(e) });
      },
    );
  }, []);

  useEffect(() => {
    if (needsAutomaticCheck(step, status, busy)) runCheck(activePath);
  }, [step, status, busy, activePath, runCheck]);

  const activate = useCallback(
    // `fresh`: lists newer than the last render (just refreshed after a download).
    (id: string, path: string, fresh?: SpeechModelLists) => {
      const mine = ++action.current;
      setActivatingId(id);
      setActivationError('');
      setCheck({ path, status: 'checking' });
      const run = async () => {
        if (!live.current || mine !== action.current) return;
        const { settings, scenarios, activePath: previous } = latest.current;
        const lists = fresh ?? latest.current.lists;
        const next: Settings = {
          ...configured(settings, path),
          sttCustomModelPaths: customPathList([...settings.sttCustomModelPaths, previous], path, lists),
        };
        try {
          await save_configuration({ settings: next, scenarios, dirtySettingsKeys: ['sttModelPath', 'sttCustomModelPaths'], scenariosDirty: false });
          await test_stt_model(next);
          logger.info(`[models] onboarding check of ${path}: ok`);
          if (!live.current || mine !== action.current) return;
          setActivePath(path);
          setCheck({ path, status: 'ok' });
        } catch (e) {
          if (!live.current || mine !== action.current) return;
          const text = errorText(e);
          logger.warn(`[models] onboarding activation of ${path} failed: ${text}`);
          setCheck({ path, status: 'failed', error: text });
          setActivationError(localizeError(text, t));
        } finally {
          if (live.current && mine === action.current) setActivatingId(null);
        }
      };
      queue.current = queue.current.then(run, run);
    },
    [t],
  );

  const startDownload = useCallback(
    async (id: string) => {
      if (downloadRef.current.id !== null) return;
      const mine = ++action.current;
      setDownload({ id, stopping: false, progress: null, error: '' });
      try {
        // The answer is the installed model's absolute path: exactly that is activated, since
        // a path made up from the id would not resolve where the worker looks.
        const path = await download_stt_model_cmd(id);
        const lists = await models.refresh();
        if (!live.current) return;
        setDownload(NO_DOWNLOAD);
        if (mine === action.current) activate(id, path, lists);
      } catch (e) {
        const text = errorText(e);
        if (!live.current) return;
        if (isCancellation(text)) {
          setDownload(NO_DOWNLOAD);
          return;
        }
        logger.error(`Download failed: ${text}`);
        setDownload({ ...NO_DOWNLOAD, error: localizeError(text, t) });
      }
    },
    [activate, models, t],
  );

  const stopDownload = useCallback(() => {
    const id = downloadRef.current.id;
    if (id === null) return;
    setDownload((d) => ({ ...d, stopping: true }));
    cancel_stt_download_cmd(id).catch((e: unknown) => {
      if (live.current) setDownload((d) => ({ ...d, stopping: false, error: localizeError(errorText(e), t) }));
    });
  }, [t]);

  useAppEvent<unknown>('download-progress', (payload) => {
    const record = progressOf(payload);
    if (!record || downloadRef.current.id === null || record.modelId !== downloadRef.current.id) return;
    setDownload((d) => ({ ...d, progress: record }));
  });

  useAppEvent<unknown>('flow-changed', (payload) => setFlow((previous) => followFlow(previous, payload)));

  const choose = useCallback(
    (row: ModelRow, what: 'activate' | 'download') => {
      if (what === 'download') void startDownload(row.id);
      else activate(row.id, row.path);
    },
    [activate, startDownload],
  );

  // "Set up later" on the model page leaves a running activation and a pending check behind.
  const configureLater = useCallback(() => {
    action.current += 1;
    setActivatingId(null);
    setCheck((c) => (c && c.status === 'checking' ? null : c));
    setStep('done');
  }, []);

  const finish = useCallback(async () => {
    setFinishing(true);
    setFinishError('');
    try {
      await complete_onboarding();
      close();
    } catch (e) {
      if (live.current) setFinishError(localizeError(errorText(e), t));
    } finally {
      if (live.current) setFinishing(false);
    }
  }, [close, t]);

  // The keyboard map's answer for the two hotkeys the welcome and try pages show.
  const recording = config.settings.recordingHotkey;
  const picker = config.settings.scenarioPickerHotkey;
  const asksKeys = step === 'welcome' || step === 'try';
  useEffect(() => {
    if (!asksKeys) return;
    let current = true;
    get_unmapped_hotkey_keys([recording, picker]).then(
      (answer) => {
        if (current) setMissingKeys(missingHotkeyKeys(recording, picker, answer));
      },
      (e: unknown) => logger.warn(`[keyboard] keyboard map query failed: ${errorText(e)}`),
    );
    return () => {
      current = false;
    };
  }, [asksKeys, recording, picker]);

  // Missing: the ones known to be missing; null while none is known missing and some state is
  // still unknown.
  const required = permissions.required;
  const known = required !== null && permissions.checked;
  const missingKnown = (required ?? []).filter((id) => permissions.states[id] === false);
  const unknownLeft = !known || (required ?? []).some((id) => typeof permissions.states[id] !== 'boolean');
  const missingPermissions: PermissionId[] | null = missingKnown.length > 0 ? missingKnown : unknownLeft ? null : [];

  const voiceScenario = config.scenarios.find((s) => s.system && s.kind === 'voice');

  return {
    step,
    stepIndex: STEPS.indexOf(step),
    goTo: setStep,
    next: () => setStep((s) => nextStep(s)),
    back: () => setStep((s) => previousStep(s, status)),
    settings: config.settings,
    permissions,
    missingPermissions,
    models,
    activePath,
    check,
    status,
    download,
    activatingId,
    activationError,
    choose,
    startDownload,
    stopDownload,
    // A custom folder checked in the picker's panel joins under "custom-" and its name.
    useCustom: (folder: string) => activate(customId(folder), folder),
    retryCheck: () => runCheck(activePath),
    configureLater,
    flow,
    clipboardOutput: voiceScenario?.pipeline.output === 'clipboard',
    trialText,
    setTrialText,
    confirmTrial: () => {
      setConfirmedPath(activePath);
      setStep('done');
    },
    outcome: outcome({ model: status, missingPermissions, activePath, confirmedPath }),
    missingKeys,
    finishing,
    finishError,
    finish,
  };
}

export type OnboardingModel = ReturnType<typeof useOnboarding>;
