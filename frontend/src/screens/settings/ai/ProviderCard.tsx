// One provider's card in the AI tab: the head with status, badge, summary and actions, and for
// API, Ollama and ChatGPT providers the body with fields, model list, answer guard and check
// footer. The local engine's body is LocalEngineCard.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import type { LlmGuardrail, ProviderRecord, Settings } from '../../../lib/settings';
import { get_llm_guard_default_cmd, get_saved_provider_models } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { logger } from '../../../shell/logger';
import { Button, TextInput, TipButton } from '../../../ui/controls';
import { Picker, type PickerPage } from '../../../ui/Picker';
import { Segmented } from '../controls';
import type { UpdateSettings } from '../frame';
import { checks, type ProviderCheck } from './drafts';
import { useEngineSnapshot } from './engineSnapshot';
import { engineTone, type MemorySnapshot } from './memory';
import { API_KINDS, committedTimeout, entitlementWarning, guardKey, httpWarning, isChatgpt, isConfigured, LOCAL_ENGINE_ID, modelListCacheKey, OLLAMA_LOCAL, OPENAI_COMPATIBLE, QUICK_URLS, readGuard, typedRetries, typedTimeout, withGuard } from './rules';
import type { AiTabState, ProviderView } from './useAiTab';

export function statusTone(view: ProviderView, engine: MemorySnapshot | null): 'pending' | 'danger' | 'ok' | 'warning' | 'idle' {
  if (view.check?.status === 'pending') return 'pending';
  if (view.check?.status === 'error') return 'danger';
  if (view.provider.id === LOCAL_ENGINE_ID) return engineTone(view.provider.defaultModel, engine);
  return isConfigured(view.provider) ? 'ok' : 'warning';
}

function Summary({ p }: { p: ProviderRecord }) {
  const { t } = useTranslation();
  if (p.chatgpt) return <>{[p.defaultModel, p.chatgpt.planType || t('settings.ai.sso.unknown_plan'), p.chatgpt.email].filter(Boolean).join(' · ')}</>;
  if (p.id === LOCAL_ENGINE_ID) return <>{p.defaultModel ? `${p.defaultModel} · ${t('settings.ai.local_engine.on_device')}` : t('settings.ai.local_engine.no_model_chosen')}</>;
  const key = p.apiKind === OLLAMA_LOCAL ? t('settings.ai.no_key_needed') : p.apiKeySet ? t('settings.ai.key_configured') : t('settings.ai.no_key');
  return <>{[p.defaultModel, key].filter(Boolean).join(' · ')}</>;
}

export function CardHead({ view, state, isDefault, open }: { view: ProviderView; state: AiTabState; isDefault: boolean; open: boolean }) {
  const { t } = useTranslation();
  const p = view.provider;
  const local = p.id === LOCAL_ENGINE_ID;
  const tone = statusTone(view, useEngineSnapshot().snapshot);
  const badge = isChatgpt(p) ? t('settings.ai.sso.badge') : local || p.apiKind === OLLAMA_LOCAL ? t('settings.ai.kind_local') : t('settings.ai.kind_api');
  return (
    <div className="kt-ai-head">
      <button type="button" className="kt-ai-head-main" aria-expanded={open} data-testid={`ai-card-head-${p.id}`} onClick={() => state.setOpenId(open ? null : p.id)}>
        <span className={`kt-dot kt-dot-${tone === 'pending' ? 'accent' : tone}`} data-status={tone} />
        <span className="kt-ai-name">{local ? t('settings.ai.local_engine.name') : p.name}</span>
        <span className="kt-badge">{badge}</span>
        <span className="kt-ai-summary kt-muted">
          <Summary p={p} />
        </span>
      </button>
      <span className="kt-ai-default">
        {isDefault ? (
          <span className="kt-badge kt-ai-default-mark">{t('settings.ai.default_provider')}</span>
        ) : (
          !view.isNew && (
            <Button size="sm" variant="ghost" onClick={() => state.makeDefault(p.id)}>
              {t('settings.ai.make_default')}
            </Button>
          )
        )}
      </span>
      {isChatgpt(p) ? (
        <Button size="sm" variant="ghost" data-testid={`ai-signout-${p.id}`} onClick={() => void state.signOut(p.id)}>
          {t('settings.ai.sso.logout')}
        </Button>
      ) : local ? (
        <span />
      ) : (
        <TipButton size="sm" variant="ghost" tip={t('settings.ai.remove_provider')} data-testid={`ai-remove-${p.id}`} disabled={view.check?.status === 'pending'} onClick={() => void state.remove(p.id)}>
          ✕
        </TipButton>
      )}
    </div>
  );
}

function Row({ label, hint, children, extra }: { label: ReactNode; hint?: ReactNode; children: ReactNode; extra?: ReactNode }) {
  return (
    <div className="kt-ai-row">
      <div className="kt-ai-row-label">
        <span>{label}</span>
        {hint && <span className="kt-row-second">{hint}</span>}
      </div>
      <div className="kt-ai-row-control">
        {children}
        {extra}
      </div>
    </div>
  );
}

export function RetriesAndTimeout({ p, edit }: { p: ProviderRecord; edit: (change: Partial<ProviderRecord>) => void }) {
  const { t } = useTranslation();
  const [timeoutText, setTimeoutText] = useState<string | null>(null);
  return (
    <>
      <Row label={t('settings.ai.max_retries')} hint={p.id === LOCAL_ENGINE_ID ? t('settings.ai.local_engine.retries_hint') : t('settings.ai.max_retries_sub')}>
        <input className="kt-input kt-ai-number" type="number" min={0} max={5} aria-label={t('settings.ai.max_retries')} data-testid="ai-field-maxRetries" value={p.maxRetries} onChange={(e) => edit({ maxRetries: typedRetries(e.target.value) })} />
      </Row>
      <Row label={t('settings.ai.timeout')} hint={t('settings.ai.timeout_sub')}>
        <input
          className="kt-input kt-ai-number"
          type="number"
          min={10}
          max={600}
          step={10}
          aria-label={t('settings.ai.timeout')}
          data-testid="ai-field-timeoutSecs"
          value={timeoutText ?? p.timeoutSecs}
          onChange={(e) => {
            setTimeoutText(e.target.value);
            edit({ timeoutSecs: typedTimeout(e.target.value) });
          }}
          onBlur={() => {
            setTimeoutText(null);
            if (p.timeoutSecs < 10) edit({ timeoutSecs: committedTimeout(p.timeoutSecs) });
          }}
        />
      </Row>
    </>
  );
}

export function AnswerGuard({ p, settings, updateSettings }: { p: ProviderRecord; settings: Settings; updateSettings: UpdateSettings }) {
  const { t } = useTranslation();
  const [defaults, setDefaults] = useState<LlmGuardrail | null>(null);
  const model = p.defaultModel;
  useEffect(() => {
    let live = true;
    setDefaults(null);
    if (!model) return undefined;
    get_llm_guard_default_cmd(p.id, model).then(
      (v) => {
        if (!live) return;
        const read = readGuard(v);
        if (read) setDefaults(read);
        else logger.warn('[guardrails] default unavailable: unreadable answer');
      },
      (e: unknown) => logger.warn(`[guardrails] default unavailable: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
  }, [p.id, model]);
  if (!model || !defaults) return null;
  const key = guardKey(p.id, model);
  const override = settings.llmGuardrails[key];
  const current = override ?? defaults;
  const set = (profile: LlmGuardrail) => updateSettings((s) => ({ llmGuardrails: withGuard(s.llmGuardrails, key, profile, defaults) }));
  return (
    <div className="kt-ai-guard" data-testid="ai-guard">
      <div className="kt-ai-guard-title">
        {t('settings.ai.guard.title')} · {model}
      </div>
      <Row label={t('settings.ai.guard.check')} hint={t('settings.ai.guard.check_hint')}>
        <Segmented
          label={t('settings.ai.guard.check')}
          testId="ai-guard-check"
          value={current.outputCheck}
          choices={[
            { value: 'block', label: t('settings.ai.guard.check_block') },
            { value: 'warn', label: t('settings.ai.guard.check_warn') },
            { value: 'off', label: t('settings.ai.guard.check_off') },
          ]}
          onChange={(outputCheck) => set({ ...current, outputCheck })}
        />
      </Row>
      <Row label={t('settings.ai.guard.few_shot')} hint={t('settings.ai.guard.few_shot_hint')}>
        <button type="button" role="switch" className="kt-switch" aria-checked={current.fewShot} aria-label={t('settings.ai.guard.few_shot')} data-testid="ai-guard-few-shot" onClick={() => set({ ...current, fewShot: !current.fewShot })}>
          <span className="kt-switch-track">
            <span className="kt-switch-knob" />
          </span>
        </button>
      </Row>
      {override && (
        <Button size="sm" variant="ghost" data-testid="ai-guard-reset" onClick={() => set(defaults)}>
          {t('settings.ai.guard.reset')}
        </Button>
      )}
    </div>
  );
}

export function CheckMessage({ check, fallback }: { check: ProviderCheck | null; fallback: ReactNode }) {
  const { t } = useTranslation();
  const [details, setDetails] = useState(false);
  if (!check) return <span className="kt-muted" data-testid="ai-check-status" data-status="none">{fallback}</span>;
  if (check.status !== 'error') {
    return (
      <span className={check.status === 'success' ? 'kt-ai-ok' : 'kt-muted'} data-testid="ai-check-status" data-status={check.status}>
        {check.message}
      </span>
    );
  }
  return (
    <span className="kt-ai-error" data-testid="ai-check-status" data-status="error" data-field={check.field ?? ''}>
      <span className="kt-ai-error-text">{check.message}</span>
      <button type="button" className="kt-link" onClick={() => setDetails(!details)}>
        {details ? t('settings.ai.hide_details') : t('settings.ai.details')}
      </button>
      {details && <span className="kt-ai-error-details" data-testid="ai-check-details">{check.details ?? check.message}</span>}
    </span>
  );
}

export function ProviderBody({ view, state, settings, updateSettings, focusName }: { view: ProviderView; state: AiTabState; settings: Settings; updateSettings: UpdateSettings; focusName: number }) {
  const { t } = useTranslation();
  const p = view.provider;
  const id = p.id;
  const chatgpt = isChatgpt(p);
  const nameRef = useRef<HTMLInputElement>(null);
  // The model list opens inside the card, never over the sidebar or another card's column.
  const bodyRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (focusName > 0) nameRef.current?.focus();
  }, [focusName]);
  const edit = (change: Partial<ProviderRecord>) => state.edit(id, change);
  const check = view.check;
  const pending = check?.status === 'pending';
  const unsupported = p.apiKind !== OPENAI_COMPATIBLE && p.apiKind !== OLLAMA_LOCAL;
  const warning = httpWarning(p.baseUrl);
  const keyStored = (view.stored?.apiKeySet ?? false) && !view.isNew;
  const manual = view.draft.manualModel;
  const canPick = !view.isNew && !view.unsaved && isConfigured(view.stored ?? p);
  const modelsRevision = checks.modelsRevision(id);
  const loadPage = async (cursor: string | null): Promise<PickerPage> => {
    const seeded = cursor === null ? checks.firstPage(id) : null;
    if (seeded) return { items: seeded.map((m) => ({ key: m, label: m })), nextCursor: null };
    const page = (await get_saved_provider_models({ providerId: id, cursor })) as { items?: unknown; nextCursor?: unknown } | null;
    const items = Array.isArray(page?.items) ? page.items.filter((m): m is string => typeof m === 'string') : [];
    return { items: items.map((m) => ({ key: m, label: m })), nextCursor: typeof page?.nextCursor === 'string' ? page.nextCursor : null };
  };
  const pickerTexts = { filter: t('settings.ai.search_models'), loading: t('settings.ai.loading_models'), retry: t('settings.ai.continue_loading'), nothingFound: t('settings.ai.no_models_found'), manual: t('settings.ai.enter_manually') };
  const fieldError = (field: 'apiKey' | 'baseUrl') => check?.status === 'error' && check.field === field;

  const footerFallback = view.unsaved && !chatgpt ? t('settings.ai.unsaved_changes') : p.apiKeySet || chatgpt ? t('settings.ai.not_tested') : '';
  const mainLabel = pending ? t('settings.ai.testing') : view.unsaved && !chatgpt ? t('settings.ai.verify_and_save') : t('settings.ai.test');

  return (
    <div ref={bodyRef} className="kt-ai-body" data-testid={`ai-card-body-${id}`}>
      {chatgpt && entitlementWarning(p.chatgpt?.planType) && (
        <div className="kt-notice kt-notice-warning" data-testid="ai-entitlement-warning">
          {t('settings.ai.sso.entitlement_warning')}
        </div>
      )}
      {!chatgpt && (
        <>
          <Row label={t('settings.ai.name')}>
            <input ref={nameRef} className="kt-input" type="text" aria-label={t('settings.ai.name')} data-testid="ai-field-name" placeholder={t('settings.ai.placeholder_name')} value={p.name} onChange={(e) => edit({ name: e.target.value })} />
          </Row>
          <Row label={t('settings.ai.api_kind')}>
            {unsupported ? (
              <span className="kt-muted">{t('settings.ai.api_kind_unsupported', { apiKind: p.apiKind })}</span>
            ) : (
              <select className="kt-select" aria-label={t('settings.ai.api_kind')} data-testid="ai-field-apiKind" value={p.apiKind} onChange={(e) => edit({ apiKind: e.target.value })}>
                {API_KINDS.map((k) => (
                  <option key={k.value} value={k.value}>
                    {k.label}
                  </option>
                ))}
              </select>
            )}
          </Row>
          <Row label={t('settings.ai.base_url')}>
            <TextInput aria-label={t('settings.ai.base_url')} aria-invalid={fieldError('baseUrl') || undefined} data-testid="ai-field-baseUrl" placeholder={t('settings.ai.placeholder_url')} value={p.baseUrl} onChange={(e) => edit({ baseUrl: e.target.value })} />
            {warning && (
              <span className={`kt-ai-note kt-ai-note-${warning}`} data-testid="ai-http-warning" data-kind={warning}>
                {t(warning === 'private' ? 'settings.ai.http_warning_private' : 'settings.ai.http_warning_public')}
              </span>
            )}
            {p.baseUrl.trim() === '' && (
              <span className="kt-ai-quick">
                {QUICK_URLS.map((q) => (
                  <button key={q.name} type="button" className="kt-button kt-button-ghost kt-button-sm" onClick={() => edit({ baseUrl: q.baseUrl })}>
                    {q.name}
                  </button>
                ))}
              </span>
            )}
          </Row>
        </>
      )}
      <Row label={t('settings.ai.default_model')}>
        {manual !== null && !chatgpt ? (
          <span className="kt-ai-manual">
            <TextInput aria-label={t('settings.ai.default_model')} data-testid="ai-field-manualModel" placeholder={t('settings.ai.placeholder_model')} value={manual} onChange={(e) => state.typeManualModel(id, e.target.value)} />
            <Button size="sm" data-testid="ai-verify-model" disabled={manual.trim() === '' || pending} onClick={() => void state.verifyModel(id)}>
              {t('settings.ai.verify.verify_model')}
            </Button>
          </span>
        ) : (
          <span className="kt-ai-models" data-testid="ai-model-picker" data-disabled={!canPick || undefined}>
            {canPick ? (
              <Picker
                value={p.defaultModel}
                onChange={(m) => state.chooseModel(id, m)}
                loadPage={loadPage}
                cacheKey={modelListCacheKey(id, modelsRevision)}
                filterable
                label={t('settings.ai.default_model')}
                texts={pickerTexts}
                bounds={bodyRef}
                // Only a ChatGPT model is taken as typed; any other opens the verification row.
                onManual={chatgpt ? undefined : () => state.typeManualModel(id, p.defaultModel)}
              />
            ) : (
              <span className="kt-muted">{p.defaultModel || '—'}</span>
            )}
            {!chatgpt && !canPick && (
              <button type="button" className="kt-link" onClick={() => state.typeManualModel(id, p.defaultModel)}>
                {t('settings.ai.enter_manually')}
              </button>
            )}
          </span>
        )}
      </Row>
      {!chatgpt && p.apiKind !== OLLAMA_LOCAL && (
        <Row label={t('settings.ai.api_key')} hint={t('settings.ai.stored_in_keychain')}>
          <input
            className="kt-input"
            type="password"
            autoComplete="off"
            aria-label={t('settings.ai.api_key')}
            aria-invalid={fieldError('apiKey') || undefined}
            data-testid="ai-field-apiKey"
            placeholder={keyStored ? t('settings.ai.placeholder_key_stored') : t('settings.ai.placeholder_key')}
            value={view.draft.key ?? ''}
            onChange={(e) => state.typeKey(id, e.target.value)}
          />
          {keyStored && (
            <Button size="sm" variant="ghost" data-testid="ai-remove-key" onClick={() => void state.removeKey(id)}>
              {t('settings.ai.remove_key')}
            </Button>
          )}
        </Row>
      )}
      <RetriesAndTimeout p={p} edit={edit} />
      {!view.isNew && <AnswerGuard p={view.stored ?? p} settings={settings} updateSettings={updateSettings} />}
      <div className="kt-ai-footer">
        <CheckMessage check={check} fallback={footerFallback} />
        <span className="kt-ai-footer-buttons">
          {view.unsaved && !view.isNew && !pending && (
            <Button size="sm" variant="ghost" data-testid="ai-cancel" onClick={() => state.cancelEdits(id)}>
              {t('settings.ai.cancel')}
            </Button>
          )}
          <Button size="sm" variant="primary" data-testid="ai-verify" disabled={pending} onClick={() => void state.verify(id)}>
            {mainLabel}
          </Button>
        </span>
      </div>
    </div>
  );
}
