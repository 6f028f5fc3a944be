// The update-check context of every window: automatic checks (not in the update window itself),
// the manual check of the Updates tab, skipped versions, and showing the update window once no
// dictation runs.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { emitTo, shellOperation, windowLabel } from '../../shell/bridge';
import { check_for_app_update, get_flow_view, open_update_window } from '../../shell/commands';
import { useConfig } from '../../shell/config';
import { errorText } from '../../shell/errorText';
import { subscribe } from '../../shell/events';
import { logger } from '../../shell/logger';
import { saveSettingsPartially } from '../../shell/partialSave';
import { isObject, own } from '../../lib/json';
import { isVersionAbove } from '../../lib/semver';
import { checkIntervalMs, forgetPendingUpdate, isCheckDue, readOffer, type AppUpdate } from './updateRecords';

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'upToDate' | 'error';
export type ManualResult = 'none' | 'upToDate' | 'available' | 'error';

export interface UpdateCheckState {
  status: UpdateStatus;
  availableUpdate: AppUpdate | null;
  error: string | null;
  lastManualResult: ManualResult;
  // What the last manual check found or failed with, kept through later automatic checks.
  manualVersion: string | null;
  manualError: string | null;
  appVersion: string | null;
  checkNow: () => Promise<AppUpdate | null>;
  skipVersion: (version: string) => void;
  later: () => void;
}

interface LastManualCheck {
  result: ManualResult;
  version: string | null;
  error: string | null;
}

const NO_MANUAL_CHECK: LastManualCheck = { result: 'none', version: null, error: null };

const noop = async () => null;

const UpdateCheckContext = createContext<UpdateCheckState>({
  status: 'idle',
  availableUpdate: null,
  error: null,
  lastManualResult: 'none',
  manualVersion: null,
  manualError: null,
  appVersion: null,
  checkNow: noop,
  skipVersion: () => {},
  later: () => {},
});

export function useUpdateCheck(): UpdateCheckState {
  return useContext(UpdateCheckContext);
}

export function hideUpdateWindow(): void {
  shellOperation('window.hide', { label: 'update' }).catch(() => {});
}

async function showUpdateWindow(): Promise<void> {
  let labels: unknown = null;
  try {
    labels = await shellOperation('window.get_all_windows');
  } catch (e) {
    logger.warn(`updater: window list unavailable: ${errorText(e)}`);
    return;
  }
  if (!Array.isArray(labels) || !labels.includes('update')) return;
  await emitTo('update', 'update-refresh-requested').catch(() => {});
  await shellOperation('window.center', { label: 'update' }).catch(() => {});
  await open_update_window().catch((e: unknown) => logger.warn(`updater: open_update_window failed: ${errorText(e)}`));
}

export function UpdateCheckProvider({ children }: { children: ReactNode }) {
  const config = useConfig();
  const { settings, isReady, appVersion } = config;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const readyRef = useRef(isReady);
  readyRef.current = isReady;
  const [status, setStatus] = useState<UpdateStatus>('idle');
  const [availableUpdate, setAvailable] = useState<AppUpdate | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [lastManual, setLastManual] = useState<LastManualCheck>(NO_MANUAL_CHECK);
  const running = useRef(false);
  const pendingShow = useRef<(() => void) | null>(null);
  const automatic = windowLabel() !== 'update';

  const cancelPendingShow = () => {
    pendingShow.current?.();
    pendingShow.current = null;
  };

  // Shows the update window once the flow is idle; a newer request replaces an older one.
  const showWhenIdle = useCallback(() => {
    cancelPendingShow();
    let done = false;
    const subscription = subscribe<unknown>('flow-changed', (payload) => {
      if (isObject(payload) && own(payload, 'phase') === 'idle') show();
    });
    const end = () => {
      done = true;
      subscription.stop();
    };
    const show = () => {
      if (done) return;
      end();
      if (pendingShow.current === end) pendingShow.current = null;
      void showUpdateWindow();
    };
    pendingShow.current = end;
    subscription.ready.catch(() => {});
    get_flow_view()
      .then((view) => (!isObject(view) || own(view, 'phase') === 'idle' ? show() : undefined))
      .catch(() => show());
  }, []);

  useEffect(() => cancelPendingShow, []);

  const check = useCallback(
    async (manual: boolean): Promise<AppUpdate | null> => {
      if (!readyRef.current || running.current) return null;
      running.current = true;
      setStatus('checking');
      setError(null);
      if (manual) setLastManual(NO_MANUAL_CHECK);
      try {
        const offer = readOffer(await check_for_app_update());
        await saveSettingsPartially({ lastUpdateCheckAt: new Date().toISOString() });
        const skipped = settingsRef.current.skippedUpdateVersion;
        if (!offer || (!manual && skipped !== null && !isVersionAbove(offer.version, skipped))) {
          setStatus('upToDate');
          setAvailable(null);
          if (manual) setLastManual({ result: 'upToDate', version: null, error: null });
          return null;
        }
        setStatus('available');
        setAvailable(offer);
        if (manual) setLastManual({ result: 'available', version: offer.version, error: null });
        showWhenIdle();
        return offer;
      } catch (e) {
        const text = errorText(e);
        setStatus('error');
        setError(text);
        if (manual) setLastManual({ result: 'error', version: null, error: text });
        else logger.warn(`update check failed: ${text}`);
        return null;
      } finally {
        running.current = false;
      }
    },
    [showWhenIdle],
  );

  useEffect(() => {
    forgetPendingUpdate();
  }, []);

  // The first automatic check, once the configuration is known.
  const started = useRef(false);
  useEffect(() => {
    if (!automatic || !isReady || started.current) return;
    started.current = true;
    if (isCheckDue(settingsRef.current, Date.now())) void check(false);
  }, [automatic, isReady, check]);

  const enabled = settings.autoUpdateCheckEnabled;
  const interval = checkIntervalMs(settings.autoUpdateCheckIntervalSecs);
  useEffect(() => {
    if (!automatic || !isReady || !enabled) return undefined;
    const timer = setInterval(() => void check(false), interval);
    return () => clearInterval(timer);
  }, [automatic, isReady, enabled, interval, check]);

  // A version skipped before the application was updated past it is forgotten.
  const cleaned = useRef(false);
  useEffect(() => {
    if (cleaned.current || !isReady || !appVersion) return;
    cleaned.current = true;
    const skipped = settings.skippedUpdateVersion;
    if (skipped !== null && isVersionAbove(appVersion, skipped)) {
      saveSettingsPartially({ skippedUpdateVersion: null }).catch((e: unknown) => logger.warn(`updater: failed to clear the skipped version: ${errorText(e)}`));
    }
  }, [isReady, appVersion, settings.skippedUpdateVersion]);

  const skipVersion = useCallback((version: string) => {
    setAvailable(null);
    setStatus('idle');
    saveSettingsPartially({ skippedUpdateVersion: version }).catch((e: unknown) => logger.warn(`updater: failed to save the skipped version: ${errorText(e)}`));
    hideUpdateWindow();
  }, []);

  const value = useMemo<UpdateCheckState>(
    () => ({
      status,
      availableUpdate,
      error,
      lastManualResult: lastManual.result,
      manualVersion: lastManual.version,
      manualError: lastManual.error,
      appVersion,
      checkNow: () => check(true),
      skipVersion,
      later: hideUpdateWindow,
    }),
    [status, availableUpdate, error, lastManual, appVersion, check, skipVersion],
  );
  return <UpdateCheckContext.Provider value={value}>{children}</UpdateCheckContext.Provider>;
}
