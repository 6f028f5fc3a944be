// The expanded step: its prompt, the provider notice, and the model settings the effective
// provider takes, with the reasoning-refusal notice for its model.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { isObject, isText } from '../../../lib/json';
import type { ScenarioStep } from '../../../lib/scenarios';
import type { Settings } from '../../../lib/settings';
import { get_reasoning_levels, get_saved_provider_models, retry_llm_reasoning_cmd } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { logger } from '../../../shell/logger';
import { Button, Disclosure, Field, Select, TextArea, TextInput } from '../../../ui/controls';
import { Picker, type PickerPage } from '../../../ui/Picker';
import { Segmented } from '../controls';
import { COUNT_FORMAT, effectiveModel, effectiveProviderId, fieldSupport, providerOf, providerUnconfigured, readMaxTokens, reasoningChoice, reasoningLevels, refusalKey, styleChoices, styleLabel, withReasoning, type ReasoningChoice } from './rules';

export interface StepEditorProps {
  step: ScenarioStep;
  settings: Settings;
  refusals: Record<string, number>;
  onChange: (step: ScenarioStep) => void;
  openProvider: (providerId: string | null) => void;
}

function modelPage(answer: unknown): PickerPage {
  const value = isObject(answer) ? answer : {};
  const items = Array.isArray(value.items) ? value.items.filter(isText) : [];
  const next = isText(value.nextCursor) && value.complete !== true ? value.nextCursor : null;
  return { items: items.map((id) => ({ key: id, label: id })), nextCursor: next };
}

function useReasoningLevels(providerId: string, model: string): string[] {
  const [levels, setLevels] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    setLevels([]);
    if (providerId === '') return undefined;
    get_reasoning_levels(providerId, model).then(
      (answer) => live && setLevels(Array.isArray(answer) ? answer.filter(isText) : []),
      (e: unknown) => logger.warn(`[llm] failed to load reasoning levels: ${errorText(e)}`),
    );
    return () => {
      live = false;
    };
  }, [providerId, model]);
  return levels;
}

export function StepEditor({ step, settings, refusals, onChange, openProvider }: StepEditorProps) {
  const { t } = useTranslation();
  const providerId = effectiveProviderId(step, settings);
  const provider = providerOf(settings, providerId);
  const support = fieldSupport(provider);
  const levels = reasoningLevels(useReasoningLevels(providerId, step.model), step);
  const defaultLabel = t('settings.scenarios_tab.default_model_label');
  const defaultProvider = providerOf(settings, settings.defaultProviderId);
  const chosenProvider = providerOf(settings, step.providerId);
  const refused = providerId !== '' && Object.prototype.hasOwnProperty.call(refusals, refusalKey(providerId, effectiveModel(step, provider)));
  const unavailable = t('settings.scenarios_tab.field_unavailable_provider');
  const change = (part: Partial<ScenarioStep>) => onChange({ ...step, ...part });
  const retry = () => {
    retry_llm_reasoning_cmd(providerId, effectiveModel(step, provider)).catch((e: unknown) => logger.warn(`[llm] failed to reset reasoning refusal: ${errorText(e)}`));
  };
  const reasoningOptions = [
    { value: 'enabled', label: t('settings.scenarios_tab.reasoning_enabled') },
    { value: 'disabled', label: t('settings.scenarios_tab.reasoning_disabled') },
    ...levels.map((level) => ({ value: `level:${level}`, label: t('settings.scenarios_tab.reasoning_level', { level }) })),
  ];
  return (
    <div className="kt-step-editor" data-testid={`step-editor-${step.id}`}>
      <Field label={t('settings.scenarios_tab.prompt')} hint={t('settings.scenarios_tab.prompt_hint', { input: '{{input}}' })}>
        <TextArea className="kt-mono" rows={7} value={step.promptTemplate} data-testid={`step-prompt-${step.id}`} onChange={(e) => change({ promptTemplate: e.target.value })} />
      </Field>
      {providerUnconfigured(settings, providerId) && (
        <div className="kt-notice kt-notice-warning kt-step-notice" role="alert" data-testid={`step-unconfigured-${step.id}`}>
          <span>{t('settings.scenarios_tab.provider_unconfigured')}</span>
          <Button size="sm" onClick={() => openProvider(providerId === '' ? null : providerId)}>
            {t('settings.scenarios_tab.configure_provider')}
          </Button>
        </div>
      )}
      <Disclosure
        name={t('settings.scenarios_tab.advanced')}
        summary={t(step.maxTokens > 0 ? 'settings.scenarios_tab.advanced_sub' : 'settings.scenarios_tab.advanced_sub_unlimited', { provider: chosenProvider?.name ?? defaultLabel, model: step.model || defaultLabel, style: styleLabel(step.temperature, t), count: step.maxTokens, formatParams: COUNT_FORMAT })}
      >
        <div className="kt-step-fields">
          <Field label={t('settings.scenarios_tab.provider')} hint={t('settings.scenarios_tab.provider_hint')}>
            <Select
              aria-label={t('settings.scenarios_tab.provider')}
              value={step.providerId}
              options={[{ value: '', label: t('settings.scenarios_tab.default_provider_option', { name: defaultProvider?.name ?? '' }) }, ...settings.providers.map((p) => ({ value: p.id, label: p.name }))]}
              onChange={(id) => change({ providerId: id })}
            />
          </Field>
          <div className="kt-field">
            <span>{t('settings.scenarios_tab.model')}</span>
            {providerId !== '' ? (
              <Picker
                key={providerId}
                label={t('settings.scenarios_tab.model')}
                value={step.model}
                placeholder={defaultLabel}
                filterable
                cacheKey={`scenario-step-models:${providerId}`}
                loadPage={(cursor) => get_saved_provider_models({ providerId, cursor }).then(modelPage)}
                onChange={(model) => change({ model })}
              />
            ) : (
              <TextInput aria-label={t('settings.scenarios_tab.model')} placeholder={defaultLabel} value={step.model} onChange={(e) => change({ model: e.target.value })} />
            )}
            <span className="kt-field-hint">{t('settings.scenarios_tab.model_hint')}</span>
          </div>
          <Field label={t('settings.scenarios_tab.reasoning_label')} hint={t('settings.scenarios_tab.reasoning_hint')}>
            <Select aria-label={t('settings.scenarios_tab.reasoning_label')} value={reasoningChoice(step)} options={reasoningOptions} onChange={(choice) => onChange(withReasoning(step, choice as ReasoningChoice))} />
          </Field>
          <fieldset className="kt-fieldset" disabled={!support.temperature} data-testid={`step-style-${step.id}`}>
            <legend>{t('settings.scenarios_tab.style_label')}</legend>
            <Segmented label={t('settings.scenarios_tab.style_label')} value={step.temperature} choices={styleChoices(step.temperature, t)} onChange={(temperature) => change({ temperature })} />
            <span className="kt-field-hint">{support.temperature ? t('settings.scenarios_tab.style_hint') : unavailable}</span>
          </fieldset>
          <fieldset className="kt-fieldset" disabled={!support.maxTokens} data-testid={`step-tokens-${step.id}`}>
            <legend>{t('settings.scenarios_tab.max_tokens')}</legend>
            <input className="kt-input" type="number" min={0} step={1} aria-label={t('settings.scenarios_tab.max_tokens')} placeholder={t('settings.scenarios_tab.max_tokens_unset')} value={step.maxTokens > 0 ? String(step.maxTokens) : ''} onChange={(e) => change({ maxTokens: readMaxTokens(e.target.value) })} />
            <span className="kt-field-hint">{support.maxTokens ? t('settings.scenarios_tab.max_tokens_hint') : unavailable}</span>
          </fieldset>
          <fieldset className="kt-fieldset" disabled={!support.keepAlive} data-testid={`step-keepalive-${step.id}`}>
            <legend>{t('settings.scenarios_tab.keep_alive')}</legend>
            <TextInput aria-label={t('settings.scenarios_tab.keep_alive')} placeholder={t('settings.scenarios_tab.keep_alive_placeholder')} value={step.keepAlive} onChange={(e) => change({ keepAlive: e.target.value })} />
            <span className="kt-field-hint">{support.keepAlive ? t('settings.scenarios_tab.keep_alive_hint') : t('settings.scenarios_tab.field_unavailable_keep_alive')}</span>
          </fieldset>
          {refused && (
            <div className="kt-notice kt-notice-warning kt-step-notice" role="alert" data-testid={`step-refused-${step.id}`}>
              <span>{t('settings.scenarios_tab.reasoning_refused')}</span>
              <Button size="sm" onClick={retry}>
                {t('settings.scenarios_tab.reasoning_retry')}
              </Button>
            </div>
          )}
        </div>
      </Disclosure>
    </div>
  );
}
