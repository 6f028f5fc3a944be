// The five-step setup a fresh install shows in place of the settings tabs: welcome, permissions,
// the speech model, a trial dictation and the summary.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { hotkeySpelled, hotkeySymbols } from '../../lib/hotkeyLabels';
import { localizeError } from '../../lib/errors';
import { PERMISSION_KEYS, type PermissionId } from '../../shell/permissions';
import { Button } from '../../ui/controls';
import type { OnboardingProps } from '../settings/frame';
import { SpeechModelPicker } from '../settings/audio/model/SpeechModelPicker';
import { buildRows, preselectedRow } from '../settings/audio/model/rows';
import { KeyboardPicture } from './KeyboardPicture';
import { isBlocked, STEPS, tryBlockers } from './rules';
import { useOnboarding, type OnboardingModel } from './useOnboarding';
import './onboarding.css';

function Keys({ hotkey, testId }: { hotkey: string; testId?: string }) {
  return (
    <span className="kt-keycaps" aria-label={hotkeySpelled(hotkey)} data-testid={testId}>
      {hotkeySymbols(hotkey).map((cap, i) => (
        <kbd key={i} aria-hidden="true">
          {cap}
        </kbd>
      ))}
    </span>
  );
}

// The page's title: takes the focus when the page opens (not on welcome and try, where the
// focus belongs to the start or to the trial field).
function Title({ children, focus }: { children: ReactNode; focus: boolean }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (focus) ref.current?.focus();
  }, [focus]);
  return (
    <h2 ref={ref} className="kt-onb-title" tabIndex={-1} data-testid="onboarding-title">
      {children}
    </h2>
  );
}

function MissingKeys({ model, openHotkeys }: { model: OnboardingModel; openHotkeys: () => void }) {
  const { t } = useTranslation();
  if (model.missingKeys.length === 0) return null;
  return (
    <div className="kt-onb-box kt-onb-warn" role="alert" data-testid="onboarding-missing-keys">
      {model.missingKeys.map((missing) => (
        <p key={missing.role}>
          {t('onboarding.missing_key', {
            keys: missing.keys.map(hotkeySpelled).join(', '),
            role: t(`onboarding.${missing.role}`),
            hotkey: hotkeySpelled(missing.hotkey),
          })}
        </p>
      ))}
      <Button size="sm" data-testid="onboarding-open-hotkeys" onClick={openHotkeys}>
        {t('onboarding.open_hotkeys')}
      </Button>
    </div>
  );
}

function Welcome({ model, openHotkeys }: { model: OnboardingModel; openHotkeys: () => void }) {
  const { t } = useTranslation();
  return (
    <>
      <div className="kt-onb-logo" role="img" aria-label={t('onboarding.logo_label')}>
        PX
      </div>
      <Title focus={false}>{t('onboarding.welcome_title')}</Title>
      <p className="kt-onb-desc">{t('onboarding.welcome_desc')}</p>
      <div className="kt-onb-hints">
        <div className="kt-onb-hint" data-testid="onboarding-hint-dictation">
          <span>{t('onboarding.dictation')}</span>
          <Keys hotkey={model.settings.recordingHotkey} />
        </div>
        <div className="kt-onb-hint" data-testid="onboarding-hint-scenarios">
          <span>{t('onboarding.scenarios')}</span>
          <Keys hotkey={model.settings.scenarioPickerHotkey} />
        </div>
      </div>
      <MissingKeys model={model} openHotkeys={openHotkeys} />
      <p className="kt-muted">{t('onboarding.change_later')}</p>
    </>
  );
}

function Permissions({ model }: { model: OnboardingModel }) {
  const { t } = useTranslation();
  const { permissions } = model;
  return (
    <>
      <Title focus>{t('onboarding.permissions_title')}</Title>
      <p className="kt-onb-desc">{t('onboarding.permissions_desc')}</p>
      {permissions.required === null ? (
        <p className="kt-muted" data-testid="onboarding-permissions-checking">
          {t('settings.permissions.checking')}
        </p>
      ) : (
        <div className="kt-onb-permissions">
          {permissions.required.map((id) => {
            const granted = permissions.states[id] === true;
            const key = PERMISSION_KEYS[id];
            return (
              <div key={id} className="kt-onb-permission" data-testid={`onboarding-permission-${id}`} data-state={granted ? 'granted' : permissions.states[id] === false ? 'missing' : 'unknown'}>
                <div>
                  <strong>{t(`onboarding.${key.onboarding}_label`)}</strong>
                  <p>{t(`onboarding.${key.onboarding}_sub`)}</p>
                  {!granted && (
                    <p className="kt-onb-loss">
                      <span aria-hidden="true">⚠ </span>
                      {t(`onboarding.${key.onboarding}_loss`)}
                      {permissions.states[id] === false && <span className="kt-onb-fix"> {t(`settings.permissions.${key.text}_fix`)}</span>}
                    </p>
                  )}
                </div>
                {granted ? (
                  <span className="kt-onb-granted" data-testid={`onboarding-ready-${id}`}>{t(`settings.permissions.${key.ready}`)}</span>
                ) : (
                  <Button size="sm" variant="primary" disabled={permissions.states[id] !== false} data-testid={`onboarding-grant-${id}`} onClick={() => void permissions.requestGrant(id)}>
                    {t('settings.permissions.grant')}
                  </Button>
                )}
              </div>
            );
          })}
        </div>
      )}
      {permissions.remaining > 0 && <p className="kt-muted" data-testid="onboarding-skip-missing">{t('onboarding.skip_missing')}</p>}
    </>
  );
}

function ModelPage({ model }: { model: OnboardingModel }) {
  const { t, i18n } = useTranslation();
  const { lists } = model.models;
  const rows = useMemo(() => buildRows(lists, model.settings.sttCustomModelPaths, model.activePath, i18n.language || 'ru'), [lists, model.settings.sttCustomModelPaths, model.activePath, i18n.language]);
  const preselected = preselectedRow(rows, model.activePath);
  return (
    <>
      <Title focus>{t('onboarding.model_title')}</Title>
      <p className="kt-onb-desc">{t('onboarding.model_desc')}</p>
      {(rows.length > 0 || model.models.loaded) && (
        <SpeechModelPicker
          lists={lists}
          customPaths={model.settings.sttCustomModelPaths}
          activePath={model.activePath}
          selectedId={preselected?.id ?? null}
          downloadingId={model.download.id}
          progress={model.download.progress}
          stopping={model.download.stopping}
          activatingId={model.activatingId}
          onChoose={model.choose}
          onStop={model.stopDownload}
          onUpdate={(row) => void model.startDownload(row.id)}
          onUseCustom={model.useCustom}
          showModelsFolder={false}
          downloadError={model.download.error}
          activationError={model.activationError}
        />
      )}
      {model.status === 'checking' && (
        <p className="kt-muted" role="status" data-testid="onboarding-model-checking">
          {t('onboarding.model_checking')}
        </p>
      )}
      {model.status === 'failed' && (
        <p className="kt-error" role="alert" data-testid="onboarding-model-failed">
          {t('onboarding.model_failed')}
        </p>
      )}
      {model.status === 'ok' && (
        <p className="kt-ok" role="status" data-testid="onboarding-model-ok" data-path={model.activePath}>
          {t('onboarding.model_ok')}
        </p>
      )}
    </>
  );
}

function permissionLabels(ids: PermissionId[], t: (key: string) => string): string {
  return ids.map((id) => t(`onboarding.${PERMISSION_KEYS[id].onboarding}_label`)).join(', ');
}

function TryPage({ model, openHotkeys, helpShown }: { model: OnboardingModel; openHotkeys: () => void; helpShown: boolean }) {
  const { t } = useTranslation();
  const field = useRef<HTMLTextAreaElement>(null);
  // Without scrolling: the page opens at its top, so what blocks the hotkey is read first.
  useEffect(() => field.current?.focus({ preventScroll: true }), []);
  // The help answers a press of the button under the page: it comes into view, or the press
  // would seem to do nothing on a page that scrolls.
  const help = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (helpShown) help.current?.scrollIntoView?.({ block: 'nearest' });
  }, [helpShown]);
  const blockers = tryBlockers(model.status, model.missingPermissions);
  const hotkey = model.settings.recordingHotkey;
  return (
    <>
      <Title focus={false}>{t('onboarding.try_title')}</Title>
      <p className="kt-onb-desc">{model.clipboardOutput ? t('onboarding.try_desc_clipboard') : t('onboarding.try_desc')}</p>
      {isBlocked(blockers) && (
        <div className="kt-onb-box kt-onb-warn" data-testid="onboarding-try-blocked">
          <p>{t('onboarding.try_blocked_intro')}</p>
          <ul>
            {blockers.model && <li>{t('onboarding.try_help_model')}</li>}
            {blockers.permissionsUnknown && <li>{t('settings.permissions.checking')}</li>}
            {blockers.missing.length > 0 && <li>{t('onboarding.try_help_permissions', { perms: permissionLabels(blockers.missing, t) })}</li>}
          </ul>
          <div className="kt-onb-row">
            {blockers.missing.length > 0 && (
              <Button size="sm" data-testid="onboarding-to-permissions" onClick={() => model.goTo('permissions')}>
                {t('onboarding.permissions_title')}
              </Button>
            )}
            {blockers.model && (
              <Button size="sm" data-testid="onboarding-to-model" onClick={() => model.goTo('model')}>
                {t('onboarding.model_title')}
              </Button>
            )}
          </div>
        </div>
      )}
      <MissingKeys model={model} openHotkeys={openHotkeys} />
      {hotkey.trim() !== '' && (
        <div className="kt-onb-hint">
          <span>{t('onboarding.dictation')}</span>
          <Keys hotkey={hotkey} />
        </div>
      )}
      <KeyboardPicture hotkey={hotkey} pickerHotkey={model.settings.scenarioPickerHotkey} rightSuper={!model.missingKeys.some((m) => m.keys.includes('RightCmd'))} />
      <p className="kt-muted">{t('onboarding.try_phrase')}</p>
      <textarea
        ref={field}
        rows={4}
        className="kt-textarea kt-onb-field"
        aria-label={t('onboarding.try_field_label')}
        placeholder={t('onboarding.try_placeholder')}
        value={model.trialText}
        data-testid="onboarding-try-field"
        onChange={(e) => model.setTrialText(e.target.value)}
      />
      <p className="kt-muted" data-testid="onboarding-try-hint">
        {hotkey.trim() !== '' ? (
          <>
            {hotkeySymbols(hotkey).join(' ')} {t('onboarding.try_stop_hint_suffix')}
          </>
        ) : (
          t('onboarding.try_stop_hint_generic')
        )}
      </p>
      <div role="status" data-testid="onboarding-try-status" data-phase={model.flow.phase}>
        {model.flow.phase === 'recording_for_scenario' && t('onboarding.try_status_recording')}
        {model.flow.phase === 'transcribing_for_scenario' && t('onboarding.try_status_transcribing')}
      </div>
      {model.flow.error && (
        <p className="kt-error" role="alert" data-testid="onboarding-try-error">
          {localizeError(model.flow.error.text, t)}
        </p>
      )}
      {helpShown && (
        <div ref={help} className="kt-onb-box" data-testid="onboarding-try-help">
          <strong>{t('onboarding.try_help_title')}</strong>
          <ul>
            <li>{t('onboarding.try_help_focus')}</li>
            <li>{t('onboarding.try_help_clipboard')}</li>
          </ul>
          <Button size="sm" data-testid="onboarding-try-later" onClick={() => model.goTo('done')}>
            {t('onboarding.configure_later')}
          </Button>
        </div>
      )}
    </>
  );
}

function Done({ model }: { model: OnboardingModel }) {
  const { t } = useTranslation();
  const { outcome } = model;
  const missing = model.missingPermissions ?? [];
  const modelBlocked = model.status === 'missing' || model.status === 'failed';
  return (
    <>
      <Title focus>{t(`onboarding.outcome_${outcome}_title`)}</Title>
      <p className="kt-onb-desc" data-testid="onboarding-outcome" data-outcome={outcome}>
        {t(`onboarding.outcome_${outcome}_desc`)}
      </p>
      {outcome === 'confirmed' && (
        <>
          <div className="kt-onb-hint">
            <span>{t('onboarding.dictation')}</span>
            <Keys hotkey={model.settings.recordingHotkey} />
          </div>
          <KeyboardPicture hotkey={model.settings.recordingHotkey} pickerHotkey={model.settings.scenarioPickerHotkey} options rightSuper={!model.missingKeys.some((m) => m.keys.includes('RightCmd'))} />
        </>
      )}
      {outcome === 'incomplete' && (
        <div className="kt-onb-box kt-onb-warn" data-testid="onboarding-blockers">
          <p>{t('onboarding.done_limited_intro')}</p>
          <ul>
            {model.status === 'missing' && <li>{t('onboarding.blocker_model_missing')}</li>}
            {model.status === 'failed' && <li>{t('onboarding.blocker_model_failed')}</li>}
            {missing.map((id) => (
              <li key={id}>{t(`onboarding.blocker_${PERMISSION_KEYS[id].text}`)}</li>
            ))}
          </ul>
          <div className="kt-onb-row">
            {modelBlocked && (
              <Button size="sm" data-testid="onboarding-fix-model" onClick={() => model.goTo('model')}>
                {t('onboarding.fix_model')}
              </Button>
            )}
            {missing.length > 0 && (
              <Button size="sm" data-testid="onboarding-fix-permissions" onClick={() => model.goTo('permissions')}>
                {t('onboarding.fix_permissions')}
              </Button>
            )}
          </div>
        </div>
      )}
      <p className="kt-muted">{t('onboarding.reopen_hint')}</p>
      {model.finishError && (
        <p className="kt-error" role="alert" data-testid="onboarding-finish-error">
          {model.finishError}
        </p>
      )}
    </>
  );
}

const CLOSE_LABEL = { confirmed: 'onboarding.close_confirmed', unconfirmed: 'onboarding.close_unconfirmed', incomplete: 'onboarding.close_incomplete', checking: 'onboarding.close_incomplete' } as const;

function Buttons({ model, showHelp }: { model: OnboardingModel; showHelp: () => void }) {
  const { t, i18n } = useTranslation();
  const rows = useMemo(() => buildRows(model.models.lists, model.settings.sttCustomModelPaths, model.activePath, i18n.language || 'ru'), [model.models.lists, model.settings.sttCustomModelPaths, model.activePath, i18n.language]);
  const back = (
    <Button data-testid="onboarding-back" onClick={model.back}>
      {t('onboarding.back')}
    </Button>
  );
  switch (model.step) {
    case 'welcome':
      return (
        <div className="kt-onb-buttons">
          <span className="kt-onb-spacer" />
          <Button variant="primary" data-testid="onboarding-continue" onClick={model.next}>
            {t('onboarding.continue')}
          </Button>
        </div>
      );
    case 'permissions':
      return (
        <div className="kt-onb-buttons">
          {back}
          <span className="kt-onb-spacer" />
          <Button variant="primary" data-testid="onboarding-next" onClick={model.next}>
            {model.permissions.remaining > 0 ? t('onboarding.skip') : t('onboarding.continue')}
          </Button>
        </div>
      );
    case 'model': {
      const { status } = model;
      // Nothing active yet but one installed model (the packed one): Continue activates it.
      const preselected = status === 'missing' ? preselectedRow(rows, model.activePath) : null;
      return (
        <div className="kt-onb-buttons">
          {back}
          <span className="kt-onb-spacer" />
          {status === 'failed' && (
            <Button data-testid="onboarding-model-retry" onClick={model.retryCheck}>
              {t('onboarding.model_retry')}
            </Button>
          )}
          {status === 'ok' || status === 'checking' || preselected ? (
            <Button
              variant="primary"
              data-testid="onboarding-model-continue"
              disabled={preselected ? model.activatingId !== null : status !== 'ok' || model.activatingId !== null}
              onClick={() => (preselected ? model.choose(preselected, 'activate') : model.next())}
            >
              {t('onboarding.model_continue')}
            </Button>
          ) : (
            <Button variant="primary" data-testid="onboarding-configure-later" onClick={model.configureLater}>
              {t('onboarding.configure_later')}
            </Button>
          )}
        </div>
      );
    }
    case 'try':
      return (
        <div className="kt-onb-buttons">
          {back}
          <span className="kt-onb-spacer" />
          <Button variant="ghost" data-testid="onboarding-try-failed" onClick={showHelp}>
            {t('onboarding.try_failed')}
          </Button>
          <Button variant="primary" disabled={model.trialText.trim() === ''} data-testid="onboarding-try-confirm" onClick={model.confirmTrial}>
            {t('onboarding.try_confirm')}
          </Button>
        </div>
      );
    case 'done':
      return (
        <div className="kt-onb-buttons">
          {back}
          <span className="kt-onb-spacer" />
          {model.outcome === 'unconfirmed' && (
            <Button variant="primary" data-testid="onboarding-try-now" onClick={() => model.goTo('try')}>
              {t('onboarding.try_now')}
            </Button>
          )}
          <Button variant={model.outcome === 'unconfirmed' ? 'secondary' : 'primary'} disabled={model.finishing} data-testid="onboarding-finish" onClick={() => void model.finish()}>
            {t(CLOSE_LABEL[model.outcome])}
          </Button>
        </div>
      );
  }
}

export function Onboarding({ close, openTab }: OnboardingProps) {
  const { t } = useTranslation();
  const model = useOnboarding(close);
  const openHotkeys = () => openTab('hotkeys');
  // The trial's help box, until the trial page is left.
  const [helpShown, setHelpShown] = useState(false);
  useEffect(() => {
    if (model.step !== 'try') setHelpShown(false);
  }, [model.step]);
  return (
    <div className="kt-onb" data-testid="onboarding" data-step={model.step}>
      <ol className="kt-onb-dots" aria-label={t('onboarding.steps_label', { current: model.stepIndex + 1, total: STEPS.length })} data-testid="onboarding-dots">
        {STEPS.map((step, i) => (
          <li key={step} className={i === model.stepIndex ? 'kt-onb-dot kt-onb-dot-current' : i < model.stepIndex ? 'kt-onb-dot kt-onb-dot-done' : 'kt-onb-dot'} />
        ))}
      </ol>
      {/* Only the page scrolls: however much it holds, the dots and the step's buttons stay in
          the window. A new step starts at the top of its page. */}
      <div className="kt-onb-scroll" key={model.step} data-testid="onboarding-scroll">
        <div className="kt-onb-page" data-testid={`onboarding-step-${model.step}`}>
          {model.step === 'welcome' && <Welcome model={model} openHotkeys={openHotkeys} />}
          {model.step === 'permissions' && <Permissions model={model} />}
          {model.step === 'model' && <ModelPage model={model} />}
          {model.step === 'try' && <TryPage model={model} openHotkeys={openHotkeys} helpShown={helpShown} />}
          {model.step === 'done' && <Done model={model} />}
        </div>
      </div>
      <Buttons model={model} showHelp={() => setHelpShown(true)} />
    </div>
  );
}
