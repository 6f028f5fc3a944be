// The settings window's content: its editor, tabs, route, onboarding state, pending provider
// edits, recovery banner, dialog and close sequence. Lives while the window is visible.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { close_settings, discard_flow_recovery, is_onboarding_done_cmd, resume_flow_recovery, save_configuration, take_settings_route } from '../../shell/commands';
import { useConfig } from '../../shell/config';
import { errorText } from '../../shell/errorText';
import { useAppEvent } from '../../shell/events';
import { logger } from '../../shell/logger';
import { SettingsEditor } from './editor';
import { isLoginItemEnabled, setLoginItem } from './loginItem';
import type { CloseRequests } from './closeRequests';
import type { AudioSubTab, PendingProviderEdits, ScenarioOperations, SettingsTabProps, TabId } from './frame';
import { placeOf, providerRoute, readRoute, tabRouteOf, type SettingsRoute } from './route';
import { ONBOARDING } from './tabs';
import { addScenario, moveScenario, removeScenario, restoreScenario, updateScenario } from './scenarioList';

export type DialogMode = 'none' | 'close' | 'resume';

function useProviderEdits(): PendingProviderEdits {
  const [drafts, setDrafts] = useState<ReadonlyMap<string, unknown>>(() => new Map());
  const [verifying, setVerifying] = useState(false);
  const draftsRef = useRef(drafts);
  draftsRef.current = drafts;
  const change = (f: (m: Map<string, unknown>) => void) =>
    setDrafts((previous) => {
      const next = new Map(previous);
      f(next);
      return next;
    });
  return useMemo(
    () => ({
      unsavedIds: [...drafts.keys()],
      verifying,
      draft: (id: string) => draftsRef.current.get(id),
      put: (id: string, draft: unknown) => change((m) => m.set(id, draft)),
      drop: (id: string) => change((m) => m.delete(id)),
      setVerifying,
      discardAll: () => {
        setDrafts(new Map());
        setVerifying(false);
      },
    }),
    [drafts, verifying],
  );
}

function useEditor(): SettingsEditor {
  const { t } = useTranslation();
  const config = useConfig();
  const tRef = useRef(t);
  tRef.current = t;
  const [editor] = useState(() => new SettingsEditor(config.settings, { save: save_configuration, setLoginItem, t: (key, options) => tRef.current(key, options) }));
  useEffect(() => {
    editor.revive();
    return () => editor.dispose();
  }, [editor]);
  return editor;
}

export function useSettingsWindow(closeRequests: CloseRequests) {
  const config = useConfig();
  const editor = useEditor();
  const view = useSyncExternalStore(
    useCallback((listener) => editor.subscribe(listener), [editor]),
    () => editor.current(),
  );
  const providerEdits = useProviderEdits();
  const editsRef = useRef(providerEdits);
  editsRef.current = providerEdits;

  const [tab, setTab] = useState<TabId>('general');
  const [audioSubTab, setAudioSubTab] = useState<AudioSubTab>('model');
  const [route, setRouteState] = useState<SettingsRoute | null>(null);
  // The tab the route opened, until the user picks a tab in the sidebar: the route itself stays
  // for the recovery banner, but a tab opened by hand must not open the route's place again.
  const [routedTab, setRoutedTab] = useState<TabId | null>(null);
  const routeRef = useRef<SettingsRoute | null>(null);
  const [dialog, setDialog] = useState<DialogMode>('none');
  // null until the query answers.
  const [onboardingDone, setOnboardingDone] = useState<boolean | null>(null);

  const setRoute = (next: SettingsRoute | null) => {
    routeRef.current = next;
    setRouteState(next);
  };

  const applyRoute = useCallback((next: SettingsRoute) => {
    setRoute(next);
    const place = placeOf(next);
    if (place.audioSubTab) setAudioSubTab(place.audioSubTab);
    setRoutedTab(place.tab);
    setTab(place.tab);
  }, []);
  const selectTab = useCallback((next: TabId) => {
    setRoutedTab(null);
    setTab(next);
  }, []);

  // The configuration, whenever it changes, then the login item's own answer once.
  useEffect(() => {
    if (config.isReady) editor.takeOver({ settings: config.settings, scenarios: config.scenarios });
  }, [editor, config]);
  const askedLoginItem = useRef(false);
  useEffect(() => {
    if (!config.isReady || !view.edit.loaded || askedLoginItem.current) return;
    askedLoginItem.current = true;
    isLoginItemEnabled().then(
      (enabled) => {
        if (typeof enabled === 'boolean') editor.loginItemAnswered(enabled);
      },
      (e: unknown) => logger.warn(`Failed to read launch-at-login state: ${errorText(e)}`),
    );
  }, [editor, config.isReady, view.edit.loaded]);

  useEffect(() => {
    let live = true;
    is_onboarding_done_cmd().then(
      (done) => live && setOnboardingDone(done !== false),
      () => live && setOnboardingDone(true),
    );
    take_settings_route().then(
      (answer) => {
        const taken = readRoute(answer);
        if (live && taken) applyRoute(taken);
      },
      (e: unknown) => logger.warn(`take_settings_route failed: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
  }, [applyRoute]);
  useAppEvent('onboarding-completed', () => setOnboardingDone(true));
  useAppEvent<unknown>('settings-route', (payload) => {
    // Only to consume the stored copy: the event carries the same route.
    take_settings_route().catch((e: unknown) => logger.warn(`take_settings_route failed: ${errorText(e)}`));
    const next = readRoute(payload);
    if (next) applyRoute(next);
  });

  const openProvider = useCallback((providerId: string | null) => applyRoute(providerRoute(providerId, routeRef.current, Date.now())), [applyRoute]);

  // What leaving (closing, resuming a recovery) needs first: no unverified provider edits
  // unless forced, and nothing unsaved. False when the window stays as it is.
  const readyToLeave = useCallback(
    async (mode: DialogMode, forced: boolean): Promise<boolean> => {
      if (!forced && editsRef.current.unsavedIds.length > 0) {
        setDialog(mode);
        return false;
      }
      if (editor.dirty) await editor.flush();
      return !editor.dirty;
    },
    [editor],
  );

  const close = useCallback(
    async (forced = false) => {
      if (!(await readyToLeave('close', forced))) return;
      const session = routeRef.current?.recoverySessionId ?? null;
      if (session !== null) {
        setRoute(null);
        await discard_flow_recovery(session).catch((e: unknown) => logger.warn(`discard_flow_recovery failed: ${errorText(e)}`));
      }
      try {
        await close_settings();
      } catch (e) {
        logger.error(`close_settings failed: ${errorText(e)}`);
        return;
      }
      if (forced) editsRef.current.discardAll();
    },
    [readyToLeave],
  );

  const resume = useCallback(
    async (forced = false) => {
      if (!(await readyToLeave('resume', forced))) return;
      const session = routeRef.current?.recoverySessionId ?? null;
      if (session === null) return;
      setRoute(null);
      try {
        await resume_flow_recovery(session);
        if (forced) editsRef.current.discardAll();
      } catch (e) {
        logger.warn(`resume_flow_recovery failed: ${errorText(e)}`);
      }
    },
    [readyToLeave],
  );

  const discardRecovery = useCallback(() => {
    const session = routeRef.current?.recoverySessionId ?? null;
    if (session === null) return;
    setRoute(null);
    discard_flow_recovery(session).catch((e: unknown) => logger.warn(`discard_flow_recovery failed: ${errorText(e)}`));
  }, []);

  const keepEditing = useCallback(() => {
    setDialog('none');
    openProvider(editsRef.current.unsavedIds[0] ?? null);
  }, [openProvider]);

  const discardAndRepeat = useCallback(() => {
    const mode = dialog;
    setDialog('none');
    if (mode === 'close') void close(true);
    else if (mode === 'resume') void resume(true);
  }, [dialog, close, resume]);

  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => closeRequests.attach(() => void closeRef.current()), [closeRequests]);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!event.ctrlKey || event.altKey || event.metaKey || event.shiftKey) return;
      if (event.code !== 'KeyW' && event.key.toLowerCase() !== 'w') return;
      event.preventDefault();
      void close();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [close]);

  // Until the onboarding screen joins the frame, a fresh install gets the tabs. The content is
  // built anew at every showing, so a set-aside onboarding comes back with the next one.
  const [onboardingSetAside, setOnboardingSetAside] = useState(false);
  const onboarding = onboardingDone === false && ONBOARDING !== null && !onboardingSetAside;
  const leaveOnboardingFor = useCallback(
    (next: TabId) => {
      setOnboardingSetAside(true);
      selectTab(next);
    },
    [selectTab],
  );
  useEffect(() => editor.blockAutosave(onboarding), [editor, onboarding]);

  const scenarioOperations = useMemo<ScenarioOperations>(
    () => ({
      add: (scenario) => editor.changeScenarios((list, last) => addScenario(list, last, scenario)),
      update: (scenario) => editor.changeScenarios((list, last) => updateScenario(list, last, scenario)),
      remove: (id) => editor.changeScenarios((list, last) => removeScenario(list, last, id)),
      move: (id, toId) => editor.changeScenarios((list, last) => moveScenario(list, last, id, toId)),
      restoreDeleted: () => editor.changeScenarios((list, last) => restoreScenario(list, last)),
      forgetDeleted: () => editor.forgetDeleted(),
    }),
    [editor],
  );

  const updateSettings = useCallback<SettingsTabProps['updateSettings']>((change) => editor.updateSettings(change), [editor]);
  const flushSave = useCallback(() => editor.flush(), [editor]);
  const suspendSaving = useCallback(() => editor.suspend(), [editor]);
  const resumeSaving = useCallback(() => editor.resume(), [editor]);
  const tabProps: SettingsTabProps = {
    settings: view.edit.settings,
    updateSettings,
    scenarios: view.edit.scenarios,
    scenarioOperations,
    lastDeletedScenario: view.edit.lastDeleted,
    flushSave,
    openProvider,
    providerEdits,
    // Only the tab the route opened learns of it.
    route: route && routedTab === tab ? tabRouteOf(route, audioSubTab) : null,
    suspendSaving,
    resumeSaving,
  };

  return {
    view,
    loaded: view.edit.loaded,
    tab,
    selectTab,
    route,
    dialog,
    onboardingDone,
    onboarding,
    leaveOnboardingFor,
    providerEdits,
    tabProps,
    retrySave: () => void editor.save(),
    close,
    resume,
    discardRecovery,
    keepEditing,
    discardAndRepeat,
  };
}
