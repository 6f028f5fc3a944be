// The update window's offer, release notes and installation.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createChannel } from '../../shell/bridge';
import { check_for_app_update, get_update_changelog, install_app_update, relaunch_after_update } from '../../shell/commands';
import { errorText } from '../../shell/errorText';
import { useAppEvent } from '../../shell/events';
import { logger } from '../../shell/logger';
import { readChangelog, readOffer, readProgress, releasesOf, type AppUpdate, type ChangelogEntry, type InstallProgress } from './updateRecords';

export const NOTES_RETRY_MS = 2500;

export type NotesState = 'loading' | 'ready' | 'error';

export interface InstallState {
  phase: 'idle' | 'installing' | 'restart_pending';
  error: string | null;
  progress: InstallProgress | null;
}

const IDLE: InstallState = { phase: 'idle', error: null, progress: null };

function shown(): boolean {
  return typeof document === 'undefined' || document.visibilityState !== 'hidden';
}

export function useUpdateWindow({ loadAtStart }: { loadAtStart: boolean | null }) {
  const [offer, setOffer] = useState<AppUpdate | null>(null);
  const offerRef = useRef<AppUpdate | null>(null);
  const [changelog, setChangelog] = useState<ChangelogEntry[] | null>(null);
  const [notes, setNotes] = useState<NotesState>('loading');
  const notesRef = useRef<NotesState>('loading');
  const [install, setInstall] = useState<InstallState>(IDLE);
  const installRef = useRef(install);
  const loading = useRef(false);
  // Raised by every load, so notes of an older offer are dropped.
  const generation = useRef(0);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);

  const putOffer = (value: AppUpdate | null) => {
    offerRef.current = value;
    setOffer(value);
  };
  const putNotes = (value: NotesState) => {
    notesRef.current = value;
    setNotes(value);
  };
  const putInstall = (value: InstallState | ((s: InstallState) => InstallState)) => {
    const next = typeof value === 'function' ? value(installRef.current) : value;
    installRef.current = next;
    setInstall(next);
  };

  const fetchChangelog = useCallback((forOffer: AppUpdate) => {
    const asked = generation.current;
    get_update_changelog()
      .then((entries) => {
        if (!mounted.current || asked !== generation.current) return;
        const releases = releasesOf(readChangelog(entries), forOffer);
        if (releases.length > 0) setChangelog(releases);
      })
      .catch((e: unknown) => logger.error(`updater: failed to fetch changelog: ${errorText(e)}`));
  }, []);

  const load = useCallback(async () => {
    if (loading.current) return;
    loading.current = true;
    if (retryTimer.current !== null) clearTimeout(retryTimer.current);
    retryTimer.current = null;
    generation.current += 1;
    putOffer(null);
    setChangelog(null);
    putNotes('loading');
    let found: AppUpdate | null;
    try {
      found = readOffer(await check_for_app_update());
    } catch (e) {
      loading.current = false;
      if (!mounted.current) return;
      logger.warn(`updater: check failed: ${errorText(e)}`);
      putNotes('error');
      scheduleRetry();
      return;
    }
    loading.current = false;
    if (!mounted.current) return;
    putOffer(found);
    putNotes('ready');
    if (found) fetchChangelog(found);
  }, [fetchChangelog]);

  // While the feed cannot be reached the window tries again, but only while it is on screen.
  const scheduleRetry = () => {
    if (!shown()) return;
    retryTimer.current = setTimeout(() => {
      retryTimer.current = null;
      if (notesRef.current === 'error' && shown()) void load();
    }, NOTES_RETRY_MS);
  };

  useEffect(() => {
    const onVisibility = () => {
      if (!shown()) {
        if (retryTimer.current !== null) clearTimeout(retryTimer.current);
        retryTimer.current = null;
      } else if (notesRef.current === 'error' && retryTimer.current === null && !loading.current) {
        scheduleRetry();
      }
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      mounted.current = false;
      document.removeEventListener('visibilitychange', onVisibility);
      if (retryTimer.current !== null) clearTimeout(retryTimer.current);
    };
  }, []);

  // Without automatic checks the window asks the feed only when it is asked to.
  const startLoaded = useRef(false);
  useEffect(() => {
    if (loadAtStart === null || startLoaded.current) return;
    startLoaded.current = true;
    if (loadAtStart) void load();
    else putNotes('ready');
  }, [loadAtStart, load]);

  useAppEvent<unknown>('update-refresh-requested', () => void load());

  const relaunch = useCallback(async () => {
    putInstall({ phase: 'installing', error: null, progress: null });
    try {
      await relaunch_after_update();
      putInstall({ phase: 'restart_pending', error: null, progress: null });
    } catch (e) {
      const text = errorText(e);
      logger.error(`updater: relaunch_after_update threw: ${text}`);
      putInstall({ phase: 'restart_pending', error: text, progress: null });
    }
  }, []);

  const update = useCallback(async () => {
    const current = installRef.current;
    if (current.phase === 'restart_pending') {
      await relaunch();
      return;
    }
    const old = offerRef.current;
    if (!old || current.phase === 'installing') return;
    putInstall({ phase: 'installing', error: null, progress: null });
    try {
      const fresh = readOffer(await check_for_app_update());
      if (!fresh) {
        logger.info(`updater: re-check returned no update (previously offering ${old.version}); closing flow`);
        putInstall(IDLE);
        generation.current += 1;
        putOffer(null);
        setChangelog(null);
        putNotes('ready');
        return;
      }
      if (fresh.version !== old.version) {
        logger.info(`updater: version drifted ${old.version} → ${fresh.version}, installing newer`);
        generation.current += 1;
        putOffer(fresh);
        setChangelog(null);
        fetchChangelog(fresh);
      }
      logger.info(`updater: start install ${fresh.currentVersion} → ${fresh.version}`);
      const channel = createChannel<unknown>((message) => {
        const progress = readProgress(message);
        if (progress) putInstall((s) => ({ ...s, progress }));
      });
      try {
        await install_app_update(fresh.version, channel);
      } finally {
        channel.close();
      }
      putInstall((s) => ({ ...s, progress: { phase: 'relaunching', downloadedBytes: 0, contentLength: null } }));
      logger.info('updater: download+install finished, requesting detached relaunch');
      try {
        await relaunch_after_update();
      } catch (e) {
        logger.error(`updater: relaunch_after_update threw: ${errorText(e)}`);
        throw e;
      }
      putInstall({ phase: 'restart_pending', error: null, progress: null });
    } catch (e) {
      putInstall({ phase: 'idle', error: errorText(e), progress: null });
    }
  }, [fetchChangelog, relaunch]);

  return { offer, changelog, notes, install, load, update };
}
