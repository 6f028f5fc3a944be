// The scenarios tab's rules over plain data: new scenarios, the list's search and move buttons,
// the answer styles, which fields a provider takes, and the reasoning refusals.
import { normalizeScenario, scenarioDisplayName, type Scenario, type ScenarioKind, type ScenarioStep } from '../../../lib/scenarios';
import { isObject, isText, put } from '../../../lib/json';
import type { ProviderRecord, Settings } from '../../../lib/settings';

type Translate = (key: string, options?: Record<string, unknown>) => string;

// A blank scenario of the kind, or a copy of the template, as a new scenario of the user's.
export function createScenario(kind: ScenarioKind, template: Scenario | null, list: Scenario[], nowMs: number, t: Translate): Scenario {
  const id = `custom-${nowMs}`;
  const base: Scenario =
    template ??
    normalizeScenario({
      id,
      kind,
      title: t(kind === 'voice' ? 'settings.scenarios_tab.default_voice_title' : 'settings.scenarios_tab.default_selection_title'),
      icon: kind === 'voice' ? 'mic' : 'type',
      pipeline: { processors: [], output: 'insert' },
    });
  const steps = base.pipeline.processors.map((step, i) => ({ ...step, id: `${id}-step-${i + 1}` }));
  const title = template ? scenarioDisplayName(template, t) : base.title;
  return normalizeScenario({
    ...base,
    id,
    title,
    kind,
    order: list.filter((s) => s.kind === kind).length,
    pipeline: { ...base.pipeline, processors: steps },
    hotkey: '',
    enabled: true,
    preset: false,
    system: false,
  });
}

// The built-in scenarios a new one of the kind can start from.
export function templatesOf(builtins: Scenario[], kind: ScenarioKind): Scenario[] {
  return builtins.filter((s) => s.kind === kind && !s.system);
}

export function ofKind(list: Scenario[], kind: ScenarioKind): Scenario[] {
  return list.filter((s) => s.kind === kind).sort((a, b) => a.order - b.order);
}

export function shownTitle(scenario: Scenario, t: Translate): string {
  return scenarioDisplayName(scenario, t) || t('settings.scenarios_tab.untitled');
}

// The kind's scenarios whose shown title holds the trimmed query, letter case ignored.
export function searchScenarios(list: Scenario[], kind: ScenarioKind, query: string, t: Translate): Scenario[] {
  const needle = query.trim().toLocaleLowerCase();
  const all = ofKind(list, kind);
  return needle === '' ? all : all.filter((s) => shownTitle(s, t).toLocaleLowerCase().includes(needle));
}

// Up and down follow the kind's whole list, whatever the search hides.
export function moveTargets(list: Scenario[], scenario: Scenario): { up: string | null; down: string | null } {
  const all = ofKind(list, scenario.kind);
  const at = all.findIndex((s) => s.id === scenario.id);
  return { up: at > 0 ? all[at - 1]!.id : null, down: at >= 0 && at < all.length - 1 ? all[at + 1]!.id : null };
}

export type StylePreset = 'precise' | 'balanced' | 'creative';

export const STYLE_PRESETS: { preset: StylePreset; temperature: number }[] = [
  { preset: 'precise', temperature: 0.3 },
  { preset: 'balanced', temperature: 0.6 },
  { preset: 'creative', temperature: 0.9 },
];

export function stylePreset(temperature: number): StylePreset | null {
  return STYLE_PRESETS.find((p) => Math.abs(p.temperature - temperature) <= 0.005 + 1e-9)?.preset ?? null;
}

// Rounded to two decimals, with a decimal comma.
export function customValue(temperature: number): string {
  return (Math.round(temperature * 100) / 100).toFixed(2).replace('.', ',');
}

// i18next hands every option of `t` to the number format of `{{count, number}}`, so a step's
// `style` (its answer style's name) would reach Intl.NumberFormat as its style and leave the
// count unformatted; the count's own format options come last and win.
export const COUNT_FORMAT = { count: { style: 'decimal' } };

export function styleLabel(temperature: number, t: Translate): string {
  const preset = stylePreset(temperature);
  return preset ? t(`settings.scenarios_tab.style_${preset}`) : t('settings.scenarios_tab.style_custom', { value: customValue(temperature) });
}

// The style choices: the three presets, and the step's own value when it is none of them.
export function styleChoices(temperature: number, t: Translate): { value: number; label: string }[] {
  const choices = STYLE_PRESETS.map((p) => ({ value: p.temperature, label: t(`settings.scenarios_tab.style_${p.preset}`) }));
  if (stylePreset(temperature) === null) choices.push({ value: temperature, label: styleLabel(temperature, t) });
  return choices;
}

export function readMaxTokens(text: string): number {
  const value = Number.parseInt(text, 10);
  return Number.isFinite(value) ? Math.max(0, value) : 0;
}

export interface FieldSupport {
  temperature: boolean;
  maxTokens: boolean;
  keepAlive: boolean;
  reasoning: boolean;
}

// The provider a step runs on: its own, else the default one.
export function effectiveProviderId(step: ScenarioStep, settings: Settings): string {
  return step.providerId !== '' ? step.providerId : settings.defaultProviderId;
}

export function providerOf(settings: Settings, id: string): ProviderRecord | null {
  return id === '' ? null : settings.providers.find((p) => p.id === id) ?? null;
}

export function fieldSupport(provider: ProviderRecord | null): FieldSupport {
  if (provider && (provider.auth === 'ssoPending' || provider.chatgpt !== undefined)) return { temperature: false, maxTokens: false, keepAlive: false, reasoning: true };
  const kind = provider?.apiKind;
  if (kind === 'ollamaLocal' || kind === 'ollama') return { temperature: true, maxTokens: true, keepAlive: true, reasoning: true };
  if (kind === 'openaiCompatible' || kind === 'localEngine') return { temperature: true, maxTokens: true, keepAlive: false, reasoning: true };
  return { temperature: true, maxTokens: true, keepAlive: true, reasoning: true };
}

// No provider, an unknown one, or one without credentials: the step cannot run.
export function providerUnconfigured(settings: Settings, id: string): boolean {
  const provider = providerOf(settings, id);
  return provider === null || provider.auth === 'missing';
}

export function refusalKey(providerId: string, model: string): string {
  return `${providerId}::${model}`;
}

// The model a step asks for: its own, else its provider's default.
export function effectiveModel(step: ScenarioStep, provider: ProviderRecord | null): string {
  return step.model !== '' ? step.model : provider?.defaultModel ?? '';
}

// One "llm-reasoning-refusal-changed": `at` null takes the mark away, anything else sets it.
export function withRefusalEvent(refusals: Record<string, number>, payload: unknown): Record<string, number> {
  if (!isObject(payload) || !isText(payload.providerId) || !isText(payload.model)) return refusals;
  const key = refusalKey(payload.providerId, payload.model);
  const next: Record<string, number> = {};
  for (const k of Object.keys(refusals)) if (k !== key) put(next, k, refusals[k]!);
  if (payload.at !== null && payload.at !== undefined) put(next, key, typeof payload.at === 'number' ? payload.at : Date.now());
  return next;
}

export type ReasoningChoice = 'enabled' | 'disabled' | `level:${string}`;

export function reasoningChoice(step: ScenarioStep): ReasoningChoice {
  if (step.disableThinking) return 'disabled';
  return step.reasoningEffort !== '' ? `level:${step.reasoningEffort}` : 'enabled';
}

// The levels offered: those of the model, and the step's own when the model lacks it.
export function reasoningLevels(levels: string[], step: ScenarioStep): string[] {
  return step.reasoningEffort !== '' && !levels.includes(step.reasoningEffort) ? [...levels, step.reasoningEffort] : levels;
}

export function withReasoning(step: ScenarioStep, choice: ReasoningChoice): ScenarioStep {
  return { ...step, disableThinking: choice === 'disabled', reasoningEffort: choice.startsWith('level:') ? choice.slice('level:'.length) : '' };
}
