// The AI tab's state: the provider list with its pending edits and checks, the open card, the
// subscription sign-in and its repair, and the provider commands. Everything that must outlive
// the screen goes through the frame (settings, pending edits) or the check store, and the
// commands' answers are applied through refs to the latest of both, so a verification that ends
// after a tab switch still lands.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { localizeError } from '../../../lib/errors';
import type { ProviderRecord, Settings } from '../../../lib/settings';
import { provider_delete_api_key, sso_cancel_authorize, sso_revoke, sso_start_authorize, sso_status, verify_and_save_provider, verify_model_and_save, verify_sso_provider } from '../../../shell/commands';
import { shellOperation } from '../../../shell/bridge';
import { errorText } from '../../../shell/errorText';
import { useAppEvent } from '../../../shell/events';
import { logger } from '../../../shell/logger';
import { saveSettingsPartially } from '../../../shell/partialSave';
import type { SettingsTabProps } from '../frame';
import { checks, draftOf, EMPTY_DRAFT, newProviderId, putDraft, type ProviderCheck, type ProviderDraft } from './drafts';
import { addChatgpt, isChatgpt, keyModeOf, LOCAL_ENGINE_ID, newProvider, readVerifyAnswer, refusesKey, removeProviders, resultApplies, savedProvider, withSavedProvider, type SsoAccount, type VerifyAnswer } from './rules';

export type SsoStage = 'idle' | 'disclaimer' | 'waiting';

export interface ProviderView {
  provider: ProviderRecord;
  stored: ProviderRecord | null;
  draft: ProviderDraft;
  check: ProviderCheck | null;
  isNew: boolean;
  unsaved: boolean;
}

function localEngineProvider(settings: Settings): ProviderRecord {
  return settings.providers.find((p) => p.id === LOCAL_ENGINE_ID) ?? { id: LOCAL_ENGINE_ID, name: 'Local engine', baseUrl: '', apiKeySet: false, defaultModel: '', apiKind: 'localEngine', auth: 'missing', maxRetries: 2, timeoutSecs: 60 };
}

function ssoAccountOf(value: unknown): (SsoAccount & { connected: boolean }) | null {
  const v = value as Record<string, unknown> | null;
  if (!v || typeof v !== 'object') return null;
  const text = (x: unknown) => (typeof x === 'string' && x !== '' ? x : null);
  return { connected: v.connected === true || v.success === true, accountId: text(v.accountId) ?? '', planType: text(v.planType), email: text(v.email), defaultModel: text(v.defaultModel) };
}

export function useAiTab({ settings, updateSettings, providerEdits, route }: Pick<SettingsTabProps, 'settings' | 'updateSettings' | 'providerEdits' | 'route'>) {
  const { t } = useTranslation();
  useSyncExternalStore(checks.subscribe, checks.version);
  const latest = useRef({ settings, providerEdits, updateSettings });
  latest.current = { settings, providerEdits, updateSettings };
  const [openId, setOpenId] = useState<string | null>(null);
  const [focusName, setFocusName] = useState(0);
  const [sso, setSso] = useState<SsoStage>('idle');
  const [ssoError, setSsoError] = useState<string | null>(null);

  const localise = useCallback((e: unknown) => localizeError(errorText(e), t), [t]);
  const syncVerifying = () => latest.current.providerEdits.setVerifying(checks.anyPending());
  const draft = (id: string): ProviderDraft => draftOf(latest.current.providerEdits, id) ?? EMPTY_DRAFT;
  const storedOf = (id: string) => latest.current.settings.providers.find((p) => p.id === id) ?? null;
  const effective = (id: string): ProviderRecord | null => draft(id).provider ?? storedOf(id);

  // ---- The list ---------------------------------------------------------------------------
  const fresh = newProviderId(providerEdits);
  const viewOf = (provider: ProviderRecord, isNew: boolean): ProviderView => {
    const d = draftOf(providerEdits, provider.id) ?? EMPTY_DRAFT;
    return { provider: d.provider ?? provider, stored: isNew ? null : provider, draft: d, check: checks.check(provider.id), isNew, unsaved: providerEdits.unsavedIds.includes(provider.id) };
  };
  const local = localEngineProvider(settings);
  const views: ProviderView[] = [
    viewOf(local, false),
    ...settings.providers.filter((p) => p.id !== LOCAL_ENGINE_ID).map((p) => viewOf(p, false)),
  ];
  if (fresh) {
    const d = draftOf(providerEdits, fresh);
    if (d?.provider) views.push(viewOf(d.provider, true));
  }

  // ---- Routes -------------------------------------------------------------------------------
  const routeRequest = route?.requestId ?? null;
  useEffect(() => {
    if (routeRequest === null || !route?.providerId) return;
    setOpenId(route.providerId);
    setFocusName((n) => n + 1);
    // Only a new request opens a card.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [routeRequest]);

  // ---- Editing --------------------------------------------------------------------------------
  const edit = (id: string, change: Partial<ProviderRecord>) => {
    if (id === LOCAL_ENGINE_ID) {
      latest.current.updateSettings((current) => {
        const existing = localEngineProvider(current);
        const next = { ...existing, ...change };
        const has = current.providers.some((p) => p.id === LOCAL_ENGINE_ID);
        return { providers: has ? current.providers.map((p) => (p.id === LOCAL_ENGINE_ID ? next : p)) : [next, ...current.providers] };
      });
      return;
    }
    const d = draft(id);
    const base = effective(id);
    if (!base) return;
    checks.edited(id);
    putDraft(latest.current.providerEdits, id, { ...d, provider: { ...base, ...change } });
  };
  const typeKey = (id: string, key: string) => {
    checks.edited(id);
    putDraft(latest.current.providerEdits, id, { ...draft(id), key: key === '' ? null : key });
  };
  const typeManualModel = (id: string, model: string) => {
    checks.edited(id);
    putDraft(latest.current.providerEdits, id, { ...draft(id), manualModel: model });
  };
  const cancelEdits = (id: string) => {
    checks.edited(id);
    latest.current.providerEdits.drop(id);
  };

  // ---- Adding -------------------------------------------------------------------------------
  const add = (name: string, baseUrl: string) => {
    const existing = newProviderId(latest.current.providerEdits);
    if (existing) {
      setOpenId(existing);
    } else {
      const p = newProvider(name, baseUrl, Date.now());
      putDraft(latest.current.providerEdits, p.id, { ...EMPTY_DRAFT, provider: p, isNew: true });
      setOpenId(p.id);
    }
    setFocusName((n) => n + 1);
  };

  // ---- Verification ---------------------------------------------------------------------------
  const fail = (id: string, message: string, field: ProviderCheck['field'] = null, cause: string | null = null) =>
    checks.setCheck(id, { status: 'error', message, field, ...(cause && cause !== message ? { details: cause } : {}) });
  // A rejected call's localised text is the whole message: Details never shows the raw error.
  const failure = (id: string, e: unknown) => fail(id, localise(e));
  const failedText = (id: string, d: ProviderDraft, a: Extract<VerifyAnswer, { state: 'failed' }>) => {
    // A key is refused only without a typed one: the stored key stays with the address it was
    // saved for and is never sent to another.
    if (a.error.code === 'keyRequired' && storedOf(id)?.apiKeySet && keyModeOf(d.key).keyMode === 'unchanged') return t('settings.ai.verify.key_not_sent');
    return t(`errors.provider.${a.error.code}`, { defaultValue: a.error.message });
  };
  const connected = (provider: ProviderRecord): ProviderCheck =>
    provider.defaultModel.trim() === '' && !isChatgpt(provider) ? { status: 'success', message: t('settings.ai.connected_needs_model'), field: null } : { status: 'success', message: t('settings.ai.connected'), field: null };

  // The provider as verified goes into the settings; the draft ends only when nothing was edited
  // meanwhile, else the later state stays as an edited copy.
  const saveVerified = (id: string, sent: ProviderRecord, keyReplaced: boolean, sentRevision: number) => {
    const saved = savedProvider(sent, keyReplaced);
    latest.current.updateSettings((current) => withSavedProvider(current, saved));
    const d = draft(id);
    if (resultApplies(sentRevision, checks.revision(id))) latest.current.providerEdits.drop(id);
    else putDraft(latest.current.providerEdits, id, { ...d, isNew: false, provider: d.provider && { ...d.provider, apiKeySet: saved.apiKeySet, auth: saved.auth } });
  };

  const runCheck = async (id: string, work: (sent: ProviderRecord, d: ProviderDraft, revision: number) => Promise<void>) => {
    const sent = effective(id);
    if (!sent || checks.check(id)?.status === 'pending') return;
    const revision = checks.revision(id);
    checks.setCheck(id, { status: 'pending', message: t('settings.ai.checking_endpoint'), field: null });
    syncVerifying();
    try {
      await work(sent, draft(id), revision);
    } catch (e) {
      if (resultApplies(revision, checks.revision(id))) failure(id, e);
      else checks.setCheck(id, null);
    } finally {
      if (checks.check(id)?.status === 'pending') checks.setCheck(id, null);
      syncVerifying();
    }
  };

  const applyAnswer = (id: string, sent: ProviderRecord, d: ProviderDraft, revision: number, answer: VerifyAnswer, model: string | null) => {
    const current = resultApplies(revision, checks.revision(id));
    const keyReplaced = keyModeOf(d.key).keyMode === 'replace';
    if (answer.state === 'modelsLoaded' || answer.state === 'modelVerified') {
      const provider = model === null ? sent : { ...sent, defaultModel: model };
      saveVerified(id, provider, keyReplaced, revision);
      checks.newModelList(id, answer.state === 'modelsLoaded' ? answer.models.items : null);
      if (current) checks.setCheck(id, connected(provider));
      else checks.setCheck(id, null);
      return;
    }
    if (!current) {
      checks.setCheck(id, null);
      return;
    }
    if (answer.state === 'needsModelVerification') {
      putDraft(latest.current.providerEdits, id, { ...draft(id), manualModel: d.manualModel ?? sent.defaultModel });
      fail(id, t('settings.ai.verify.needs_model'));
      return;
    }
    fail(id, failedText(id, d, answer), answer.error.field, answer.error.detail ?? answer.error.message);
  };

  const insecure = (id: string) => fail(id, t('errors.provider.insecureTransport'), 'baseUrl');

  const verify = (id: string) =>
    runCheck(id, async (sent, d, revision) => {
      if (isChatgpt(sent)) {
        await verify_sso_provider(id);
        if (resultApplies(revision, checks.revision(id))) checks.setCheck(id, { status: 'success', message: t('settings.ai.connected'), field: null });
        return;
      }
      if (refusesKey(sent, d.key)) return insecure(id);
      const answer = readVerifyAnswer(await verify_and_save_provider({ provider: sent, ...keyModeOf(d.key) }));
      applyAnswer(id, sent, d, revision, answer, null);
    });

  const verifyModel = (id: string) =>
    runCheck(id, async (sent, d, revision) => {
      const model = (d.manualModel ?? '').trim();
      if (!model) return fail(id, t('errors.provider.modelRequired', { defaultValue: 'Enter a model identifier.' }));
      if (refusesKey(sent, d.key)) return insecure(id);
      const answer = readVerifyAnswer(await verify_model_and_save({ provider: sent, ...keyModeOf(d.key) }, model));
      applyAnswer(id, sent, d, revision, answer, model);
    });

  // ---- Removing -------------------------------------------------------------------------------
  const remove = async (id: string) => {
    if (checks.check(id)?.status === 'pending') return;
    if (draft(id).isNew) {
      latest.current.providerEdits.drop(id);
      return;
    }
    try {
      await provider_delete_api_key(id);
    } catch (e) {
      failure(id, e);
      return;
    }
    latest.current.providerEdits.drop(id);
    latest.current.updateSettings((current) => removeProviders(current, (p) => p.id === id));
  };

  const removeKey = async (id: string) => {
    try {
      await provider_delete_api_key(id);
    } catch (e) {
      failure(id, e);
      return;
    }
    checks.edited(id);
    const d = draft(id);
    putDraft(latest.current.providerEdits, id, { ...d, key: null, provider: d.provider && { ...d.provider, apiKeySet: false, auth: 'missing' } });
    latest.current.updateSettings((current) => ({ providers: current.providers.map((p) => (p.id === id ? { ...p, apiKeySet: false, auth: 'missing' as const } : p)) }));
  };

  const makeDefault = (id: string) => updateSettings({ defaultProviderId: id });
  const chooseModel = (id: string, model: string) => {
    latest.current.updateSettings((current) => ({ providers: current.providers.map((p) => (p.id === id ? { ...p, defaultModel: model } : p)) }));
    // A card that said a model was still needed has one now: the provider is simply connected.
    const check = checks.check(id);
    if (check?.status === 'success' && model.trim() !== '') checks.setCheck(id, { status: 'success', message: t('settings.ai.connected'), field: null });
  };

  // ---- Subscription -------------------------------------------------------------------------
  const persistProviders = (next: Pick<Settings, 'providers' | 'defaultProviderId'>, failure: string) => {
    latest.current.updateSettings(next);
    saveSettingsPartially(next).catch((e: unknown) => logger.warn(`${failure}${errorText(e)}`));
  };
  const addSubscription = (account: SsoAccount) => {
    const next = addChatgpt(latest.current.settings, account, Date.now());
    if (next) persistProviders(next, '[sso] failed to persist new ChatGPT provider: ');
  };

  const ssoContinue = async () => {
    setSso('waiting');
    setSsoError(null);
    try {
      const url = await sso_start_authorize();
      await shellOperation('opener.open_url', { url });
    } catch (e) {
      setSso('idle');
      setSsoError(localise(e));
    }
  };
  const ssoCancel = async () => {
    try {
      await sso_cancel_authorize();
    } catch (e) {
      logger.warn(`[sso] cancel failed: ${errorText(e)}`);
    }
    setSso('idle');
  };
  useAppEvent<unknown>('sso-completed', (payload) => {
    setSso('idle');
    const account = ssoAccountOf(payload);
    const error = (payload as { error?: unknown } | null)?.error;
    if (account?.connected && account.accountId) addSubscription(account);
    else if (typeof error === 'string' && error) setSsoError(localizeError(error, t));
  });

  const signOut = async (id: string) => {
    try {
      await sso_revoke();
    } catch (e) {
      failure(id, e);
      return;
    }
    latest.current.updateSettings((current) => removeProviders(current, (p) => p.id === id));
  };

  // The repair, once per showing of the tab: the stored providers follow the sign-in's state.
  useEffect(() => {
    let live = true;
    sso_status().then(
      (status) => {
        if (!live) return;
        const account = ssoAccountOf(status);
        const current = latest.current.settings;
        const has = current.providers.some(isChatgpt);
        if (!account?.connected && has) persistProviders(removeProviders(current, isChatgpt), '[sso] failed to remove disconnected provider: ');
        else if (account?.connected && account.accountId && !has) addSubscription(account);
      },
      (e: unknown) => logger.warn(`[sso] auto-repair check failed: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return {
    views,
    openId,
    setOpenId,
    focusName,
    hasChatgpt: settings.providers.some(isChatgpt),
    sso,
    setSso,
    ssoError,
    ssoContinue,
    ssoCancel,
    add,
    edit,
    typeKey,
    typeManualModel,
    cancelEdits,
    verify,
    verifyModel,
    remove,
    removeKey,
    makeDefault,
    chooseModel,
    signOut,
  };
}

export type AiTabState = ReturnType<typeof useAiTab>;
