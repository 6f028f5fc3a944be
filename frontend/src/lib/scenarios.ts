// Scenarios as every window holds them, whatever shape the stored list has (the pipeline form or
// the older flat form), and the built-in list, taken from the application's own list.
import builtinList from '../../../resources/builtin-scenarios.json';
import { asObject, clamp, isNumber, isObject, isText, own, type JsonObject } from './json';

export type ScenarioKind = 'voice' | 'selection';

export interface ScenarioStep {
  id: string;
  promptTemplate: string;
  model: string;
  providerId: string;
  maxTokens: number;
  keepAlive: string;
  disableThinking: boolean;
  reasoningEffort: string;
  temperature: number;
}

export interface ScenarioPipeline {
  source: 'voice' | 'selectedText';
  voiceInstruction: boolean;
  processors: ScenarioStep[];
  output: 'insert' | 'clipboard';
}

export interface Scenario {
  id: string;
  title: string;
  icon: string;
  kind: ScenarioKind;
  order: number;
  pipeline: ScenarioPipeline;
  hotkey: string;
  enabled: boolean;
  preset: boolean;
  system: boolean;
  // The older flat fields, mirrored from the first step.
  promptTemplate: string;
  inputMode: 'dictation_to_llm' | 'selection_transform';
  model: string;
  executionMode: 'insert' | 'clipboard';
  maxTokens: number;
  keepAlive: string;
  disableThinking: boolean;
  temperature: number;
}

const MAX_U32 = 4294967295;
const DEFAULT_TEMPERATURE = 0.3;

function textOf(object: JsonObject, key: string): string {
  const value = own(object, key);
  return isText(value) ? value : '';
}

function temperatureOf(value: unknown): number {
  return isNumber(value) ? clamp(value, 0, 2) : DEFAULT_TEMPERATURE;
}

function maxTokensOf(value: unknown): number {
  return isNumber(value) ? Math.floor(clamp(value, 0, MAX_U32)) : 0;
}

function step(entry: unknown, scenarioId: string, position: number): ScenarioStep {
  const object = asObject(entry);
  const id = textOf(object, 'id');
  return {
    id: id !== '' ? id : `${scenarioId}-step-${position}`,
    promptTemplate: textOf(object, 'promptTemplate'),
    model: textOf(object, 'model'),
    providerId: textOf(object, 'providerId'),
    maxTokens: maxTokensOf(own(object, 'maxTokens')),
    keepAlive: textOf(object, 'keepAlive'),
    disableThinking: own(object, 'disableThinking') === true,
    reasoningEffort: textOf(object, 'reasoningEffort'),
    temperature: temperatureOf(own(object, 'temperature')),
  };
}

// Ids unique in order: an empty or taken id becomes "<scenario>-step-<position>", then that
// followed by "-2", "-3", ... until free. Earlier steps keep theirs.
function uniqueIds(steps: ScenarioStep[], scenarioId: string): void {
  const taken = new Set<string>();
  steps.forEach((s, index) => {
    if (s.id !== '' && !taken.has(s.id)) {
      taken.add(s.id);
      return;
    }
    const base = `${scenarioId}-step-${index + 1}`;
    let candidate = base;
    for (let n = 2; taken.has(candidate); n += 1) candidate = `${base}-${n}`;
    s.id = candidate;
    taken.add(candidate);
  });
}

export function normalizeScenario(input: unknown): Scenario {
  const src = asObject(input);
  const id = textOf(src, 'id') || 'scenario';
  const storedKind = own(src, 'kind');
  const kind: ScenarioKind =
    storedKind === 'voice' || storedKind === 'selection'
      ? storedKind
      : own(src, 'inputMode') === 'dictation_to_llm'
        ? 'voice'
        : 'selection';
  const source = kind === 'voice' ? 'voice' : 'selectedText';
  const pipeline = own(src, 'pipeline');
  const pipe = isObject(pipeline) ? pipeline : null;
  const flatPrompt = textOf(src, 'promptTemplate');

  let steps: ScenarioStep[];
  const processors = pipe ? own(pipe, 'processors') : undefined;
  if (Array.isArray(processors)) {
    steps = processors.map((entry, index) => step(entry, id, index + 1));
  } else if (flatPrompt !== '') {
    steps = [
      {
        id: `${id}-step-1`,
        promptTemplate: flatPrompt,
        model: textOf(src, 'model'),
        providerId: '',
        maxTokens: maxTokensOf(own(src, 'maxTokens')),
        keepAlive: textOf(src, 'keepAlive'),
        disableThinking: own(src, 'disableThinking') === true,
        reasoningEffort: '',
        temperature: temperatureOf(own(src, 'temperature')),
      },
    ];
  } else {
    steps = [];
  }
  uniqueIds(steps, id);
  for (const s of steps) if (s.promptTemplate.trim() === '') s.promptTemplate = '{{input}}';

  const voiceInstruction =
    source === 'selectedText' && ((pipe !== null && own(pipe, 'voiceInstruction') === true) || flatPrompt.includes('{{voice}}'));
  const pipeOutput = pipe ? own(pipe, 'output') : undefined;
  const executionMode = own(src, 'executionMode');
  const output: ScenarioPipeline['output'] =
    pipeOutput === 'clipboard' || pipeOutput === 'insert'
      ? pipeOutput
      : executionMode === 'clipboard' || executionMode === 'preview'
        ? 'clipboard'
        : 'insert';
  const order = own(src, 'order');
  const icon = own(src, 'icon');
  const hotkey = own(src, 'hotkey');
  const head = steps[0];
  return {
    id,
    title: textOf(src, 'title'),
    icon: isText(icon) ? icon : 'sparkles',
    kind,
    order: isNumber(order) ? clamp(order, 0, Number.MAX_SAFE_INTEGER) : 0,
    pipeline: { source, voiceInstruction, processors: steps, output },
    hotkey: isText(hotkey) ? hotkey : '',
    enabled: own(src, 'enabled') !== false,
    preset: own(src, 'preset') !== false,
    system: own(src, 'system') === true,
    promptTemplate: head?.promptTemplate ?? '',
    inputMode: kind === 'voice' ? 'dictation_to_llm' : 'selection_transform',
    model: head?.model ?? '',
    executionMode: output === 'clipboard' ? 'clipboard' : 'insert',
    maxTokens: head?.maxTokens ?? 0,
    keepAlive: head?.keepAlive ?? '',
    disableThinking: head?.disableThinking ?? false,
    temperature: head?.temperature ?? DEFAULT_TEMPERATURE,
  };
}

export function normalizeScenarios(input: unknown): Scenario[] {
  return Array.isArray(input) ? input.map(normalizeScenario) : [];
}

export function isRemovable(scenario: Scenario): boolean {
  return !scenario.system;
}

// The application's own built-in list, normalised: used before any configuration arrived, when
// a snapshot carries no list, and as templates.
export function builtinScenarios(): Scenario[] {
  return normalizeScenarios(builtinList);
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

// A preset's shown name: its translation, else its title.
export function scenarioDisplayName(scenario: Scenario, t: Translate): string {
  if (!scenario.preset) return scenario.title;
  return t(`scenarios.${scenario.id}.name`, { defaultValue: scenario.title });
}

// The name a record of a scenario is shown by (statistics, history): the scenario's shown name
// while it is a preset in the list, a built-in's translation when the list no longer has it, else
// the title the record was made with.
export function recordedScenarioName(id: string, title: string, scenarios: readonly Scenario[], t: Translate): string {
  const current = scenarios.find((s) => s.id === id);
  if (current) return current.preset ? scenarioDisplayName(current, t) : title;
  return BUILTIN_IDS.has(id) ? t(`scenarios.${id}.name`, { defaultValue: title }) : title;
}

const BUILTIN_IDS = new Set(builtinScenarios().map((s) => s.id));

// A template's description: its translation, else the start of its first prompt.
export function templateDescription(scenario: Scenario, t: Translate): string {
  const prompt = scenario.pipeline.processors[0]?.promptTemplate ?? '';
  return t(`scenarios.${scenario.id}.desc`, { defaultValue: prompt.slice(0, 160) });
}
