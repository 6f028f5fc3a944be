// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { builtinScenarios, normalizeScenario, type Scenario } from '../../../lib/scenarios';
import { normalizeSettings, type ProviderRecord } from '../../../lib/settings';
import {
  createScenario,
  customValue,
  effectiveModel,
  fieldSupport,
  moveTargets,
  providerUnconfigured,
  readMaxTokens,
  reasoningChoice,
  reasoningLevels,
  searchScenarios,
  styleChoices,
  stylePreset,
  templatesOf,
  withReasoning,
  withRefusalEvent,
  type FieldSupport,
} from './rules';

const t = (key: string, options?: Record<string, unknown>) => (options?.value !== undefined ? `${key}(${String(options.value)})` : String(options?.defaultValue ?? key));
const make = (id: string, kind: 'voice' | 'selection', order: number, title = id): Scenario => ({ ...normalizeScenario({ id, title, kind, order, preset: false }), order });
const list = () => [make('v0', 'voice', 0, 'Alpha'), make('s0', 'selection', 0, 'Beta'), make('v1', 'voice', 1, 'Gamma'), make('v2', 'voice', 2, 'alphabet'), make('s1', 'selection', 1, '')];
const provider = (extra: Partial<ProviderRecord> & Record<string, unknown>): ProviderRecord => normalizeSettings({ providers: [{ id: 'p', name: 'P', ...extra }] }).providers[0]!;

describe('new scenarios', () => {
  it('makes a blank scenario of the kind with its own id and the next order', () => {
    const voice = createScenario('voice', null, list(), 1700000000123, t);
    expect(voice).toMatchObject({ id: 'custom-1700000000123', kind: 'voice', title: 'settings.scenarios_tab.default_voice_title', icon: 'mic', order: 3, hotkey: '', enabled: true, preset: false, system: false });
    expect(voice.pipeline).toEqual({ source: 'voice', voiceInstruction: false, processors: [], output: 'insert' });
    const selection = createScenario('selection', null, list(), 5, t);
    expect(selection).toMatchObject({ id: 'custom-5', title: 'settings.scenarios_tab.default_selection_title', icon: 'type', order: 2 });
  });

  it('copies a template with new step ids and none of its identity', () => {
    const template = builtinScenarios().find((s) => s.id === 'apply-voice-instruction')!;
    const copy = createScenario('selection', { ...template, hotkey: 'F5' }, list(), 42, t);
    expect(copy).toMatchObject({ id: 'custom-42', icon: template.icon, order: 2, hotkey: '', enabled: true, preset: false, system: false });
    expect(copy.pipeline.voiceInstruction).toBe(true);
    expect(copy.pipeline.processors.map((s) => s.id)).toEqual(template.pipeline.processors.map((_, i) => `custom-42-step-${i + 1}`));
    expect(copy.pipeline.processors.map((s) => s.promptTemplate)).toEqual(template.pipeline.processors.map((s) => s.promptTemplate));
  });

  it('offers the built-in non-system scenarios of the kind as templates', () => {
    expect(templatesOf(builtinScenarios(), 'voice').map((s) => s.id)).toEqual(['dictation-cleanup', 'it-format-note-voice', 'polite-work-message-voice']);
    expect(templatesOf(builtinScenarios(), 'selection')).toHaveLength(6);
  });
});

describe('the list', () => {
  it.each<[string, 'voice' | 'selection', string, string[]]>([
    ['all of the kind by order', 'voice', '', ['v0', 'v1', 'v2']],
    ['trimmed and letter case ignored', 'voice', '  ALPHA ', ['v0', 'v2']],
    ['an untitled scenario by its shown name', 'selection', 'untitled', ['s1']],
    ['nothing found', 'voice', 'zzz', []],
  ])('search: %s', (_name, kind, query, ids) => {
    expect(searchScenarios(list(), kind, query, t).map((s) => s.id)).toEqual(ids);
  });

  it('disables moving up the first of its kind even while a search hides the others', () => {
    const shown = searchScenarios(list(), 'voice', 'alphabet', t);
    expect(shown.map((s) => s.id)).toEqual(['v2']);
    expect(moveTargets(list(), shown[0]!)).toEqual({ up: 'v1', down: null });
    expect(moveTargets(list(), list()[0]!)).toEqual({ up: null, down: 'v1' });
    expect(moveTargets(list(), list()[1]!)).toEqual({ up: null, down: 's1' });
  });
});

describe('step settings', () => {
  it.each<[number, string | null]>([
    [0.3, 'precise'],
    [0.295, 'precise'],
    [0.305, 'precise'],
    [0.306, null],
    [0.6, 'balanced'],
    [0.9, 'creative'],
    [0.896, 'creative'],
    [0.45, null],
    [0, null],
  ])('temperature %d is the style %s', (temperature, preset) => {
    expect(stylePreset(temperature)).toBe(preset);
  });

  it('shows a custom value with a decimal comma among the choices', () => {
    expect(customValue(0.45)).toBe('0,45');
    expect(customValue(1.234)).toBe('1,23');
    expect(styleChoices(0.45, t).map((c) => c.label)).toEqual(['settings.scenarios_tab.style_precise', 'settings.scenarios_tab.style_balanced', 'settings.scenarios_tab.style_creative', 'settings.scenarios_tab.style_custom(0,45)']);
    expect(styleChoices(0.6, t)).toHaveLength(3);
  });

  it.each([
    ['120', 120],
    ['-5', 0],
    ['', 0],
    ['abc', 0],
    ['12.9', 12],
  ])('a token limit typed as %s is stored as %i', (text, value) => {
    expect(readMaxTokens(text)).toBe(value);
  });

  const all: FieldSupport = { temperature: true, maxTokens: true, keepAlive: true, reasoning: true };
  it.each<[string, ProviderRecord | null, FieldSupport]>([
    ['a ChatGPT sign-in takes reasoning only', provider({ auth: 'ssoPending' }), { temperature: false, maxTokens: false, keepAlive: false, reasoning: true }],
    ['a ChatGPT account the same', provider({ chatgpt: { accountId: 'a' }, auth: 'keySet' }), { temperature: false, maxTokens: false, keepAlive: false, reasoning: true }],
    ['local Ollama takes everything', provider({ apiKind: 'ollamaLocal' }), all],
    ['Ollama takes everything', provider({ apiKind: 'ollama' }), all],
    ['an OpenAI-compatible provider no keep-alive', provider({ apiKind: 'openaiCompatible' }), { ...all, keepAlive: false }],
    ['the local engine no keep-alive', provider({ apiKind: 'localEngine' }), { ...all, keepAlive: false }],
    ['another kind everything', provider({ apiKind: 'anthropic' }), all],
    ['no provider everything', null, all],
  ])('%s', (_name, p, support) => {
    expect(fieldSupport(p)).toEqual(support);
  });

  it.each<[string, Record<string, unknown>[], string, boolean]>([
    ['no provider at all', [], '', true],
    ['an unknown provider', [{ id: 'a', name: 'A', apiKeySet: true }], 'b', true],
    ['a provider without credentials', [{ id: 'a', name: 'A', auth: 'missing' }], 'a', true],
    ['a provider with a key', [{ id: 'a', name: 'A', auth: 'keySet' }], 'a', false],
  ])('provider notice: %s', (_name, providers, id, shown) => {
    expect(providerUnconfigured(normalizeSettings({ providers }), id)).toBe(shown);
  });

  const step = normalizeScenario({ id: 'x', pipeline: { processors: [{ id: 's', promptTemplate: 'p' }] } }).pipeline.processors[0]!;
  it('reads and writes the reasoning choice', () => {
    expect(reasoningChoice(step)).toBe('enabled');
    expect(withReasoning(step, 'disabled')).toMatchObject({ disableThinking: true, reasoningEffort: '' });
    const high = withReasoning(step, 'level:high');
    expect(high).toMatchObject({ disableThinking: false, reasoningEffort: 'high' });
    expect(reasoningChoice(high)).toBe('level:high');
    expect(reasoningLevels(['low', 'medium'], high)).toEqual(['low', 'medium', 'high']);
    expect(reasoningLevels(['low', 'high'], high)).toEqual(['low', 'high']);
    expect(effectiveModel(step, provider({ defaultModel: 'm0' }))).toBe('m0');
    expect(effectiveModel({ ...step, model: 'm1' }, provider({ defaultModel: 'm0' }))).toBe('m1');
  });

  it.each<[string, Record<string, number>, unknown, Record<string, number>]>([
    ['a refusal sets its key', {}, { providerId: 'p1', model: 'm1', at: 1700 }, { 'p1::m1': 1700 }],
    ['a clear removes it and nothing else', { 'p1::m1': 1, 'p2::m': 2 }, { providerId: 'p1', model: 'm1', at: null }, { 'p2::m': 2 }],
    ['a model holding the separator is used unchanged', {}, { providerId: 'p', model: 'a::b', at: 5 }, { 'p::a::b': 5 }],
    ['a malformed payload changes nothing', { 'p::m': 1 }, { providerId: 3, at: null }, { 'p::m': 1 }],
  ])('reasoning refusal event: %s', (_name, before, payload, after) => {
    expect(withRefusalEvent(before, payload)).toEqual(after);
  });
});
