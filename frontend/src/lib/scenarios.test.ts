// @vitest-environment node
import { describe, expect, it } from 'vitest';
import builtinList from '../../../resources/builtin-scenarios.json';
import { builtinScenarios, isRemovable, normalizeScenario, normalizeScenarios, scenarioDisplayName, templateDescription } from './scenarios';

const stepIds = (input: unknown) => normalizeScenario(input).pipeline.processors.map((s) => s.id);

describe('normalizeScenario', () => {
  it.each([null, undefined, 5, 'x', [], {}])('turns %j into a whole scenario', (input) => {
    expect(normalizeScenario(input)).toEqual({
      id: 'scenario',
      title: '',
      icon: 'sparkles',
      kind: 'selection',
      order: 0,
      pipeline: { source: 'selectedText', voiceInstruction: false, processors: [], output: 'insert' },
      hotkey: '',
      enabled: true,
      preset: true,
      system: false,
      promptTemplate: '',
      inputMode: 'selection_transform',
      model: '',
      executionMode: 'insert',
      maxTokens: 0,
      keepAlive: '',
      disableThinking: false,
      temperature: 0.3,
    });
  });

  it('shows the older flat form as a pipeline', () => {
    const s = normalizeScenario({ id: 'f', title: 'Flat', icon: 'mic', inputMode: 'dictation_to_llm', promptTemplate: 'Fix {{input}}', model: 'm', executionMode: 'clipboard', temperature: 0.9, maxTokens: 12.7 });
    expect(s.kind).toBe('voice');
    expect(s.pipeline).toEqual({
      source: 'voice',
      voiceInstruction: false,
      output: 'clipboard',
      processors: [{ id: 'f-step-1', promptTemplate: 'Fix {{input}}', model: 'm', providerId: '', maxTokens: 12, keepAlive: '', disableThinking: false, reasoningEffort: '', temperature: 0.9 }],
    });
    expect(s).toMatchObject({ promptTemplate: 'Fix {{input}}', inputMode: 'dictation_to_llm', executionMode: 'clipboard', model: 'm', temperature: 0.9, maxTokens: 12 });
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['preview gives clipboard', { executionMode: 'preview' }, { output: 'clipboard' }],
    ['other modes insert', { executionMode: 'Clipboard' }, { output: 'insert' }],
    ['pipeline output wins', { executionMode: 'clipboard', pipeline: { output: 'insert' } }, { output: 'insert' }],
    ['flat voice placeholder on selection', { promptTemplate: 'Do {{voice}} to {{input}}' }, { voiceInstruction: true }],
    ['flat voice placeholder on voice', { inputMode: 'dictation_to_llm', promptTemplate: '{{voice}}' }, { voiceInstruction: false }],
    ['pipeline voice instruction', { kind: 'selection', pipeline: { voiceInstruction: true, processors: [] } }, { voiceInstruction: true }],
    ['voice kind drops the instruction', { kind: 'voice', pipeline: { source: 'selectedText', voiceInstruction: true, processors: [] } }, { source: 'voice', voiceInstruction: false }],
  ])('%s', (_, input, expected) => {
    expect(normalizeScenario(input).pipeline).toMatchObject(expected);
  });

  it.each<[string, unknown[], string[]]>([
    ['duplicate ids', [{ id: 'x-step-1' }, { id: 'x-step-1' }], ['x-step-1', 'x-step-2']],
    ['empty then taken', [{}, { id: 'a' }, { id: 'a' }], ['x-step-1', 'a', 'x-step-3']],
    ['candidate taken', [{ id: 'x-step-2' }, { id: '' }], ['x-step-2', 'x-step-2-2']],
    ['several taken', [{ id: 'x-step-2' }, { id: 'x-step-2-2' }, { id: 'x-step-2' }], ['x-step-2', 'x-step-2-2', 'x-step-3']],
  ])('makes step ids unique: %s', (_, processors, expected) => {
    expect(stepIds({ id: 'x', pipeline: { processors } })).toEqual(expected);
  });

  it('repairs steps one by one', () => {
    const [blank, odd] = normalizeScenario({
      id: 'x',
      pipeline: {
        processors: [
          { promptTemplate: '   ', temperature: 3.5, maxTokens: 1e12, disableThinking: 'yes' },
          { promptTemplate: 7, temperature: -1, maxTokens: -5, reasoningEffort: 'high', disableThinking: true, providerId: 'p' },
        ],
      },
    }).pipeline.processors;
    expect(blank).toMatchObject({ promptTemplate: '{{input}}', temperature: 2, maxTokens: 4294967295, disableThinking: false });
    expect(odd).toMatchObject({ promptTemplate: '{{input}}', temperature: 0, maxTokens: 0, reasoningEffort: 'high', disableThinking: true, providerId: 'p' });
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['preset and enabled unless false', {}, { preset: true, enabled: true, system: false }],
    ['explicit false', { preset: false, enabled: false, system: 'true' }, { preset: false, enabled: false, system: false }],
    ['system only when true', { system: true }, { system: true }],
    ['order clamped', { order: -4 }, { order: 0 }],
    ['order kept', { order: 3 }, { order: 3 }],
    ['order huge', { order: 2 ** 60 }, { order: Number.MAX_SAFE_INTEGER }],
    ['icon text', { icon: 5 }, { icon: 'sparkles' }],
  ])('%s', (_, input, expected) => {
    expect(normalizeScenario(input)).toMatchObject(expected);
  });

  it('leaves a non-list as no scenarios', () => {
    expect(normalizeScenarios({ id: 'x' })).toEqual([]);
    expect(normalizeScenarios([{ id: 'a' }, null]).map((s) => s.id)).toEqual(['a', 'scenario']);
  });

  it('lets every scenario but the system one be removed', () => {
    expect(isRemovable(normalizeScenario({ system: true }))).toBe(false);
    expect(isRemovable(normalizeScenario({}))).toBe(true);
  });
});

describe('built-in scenarios', () => {
  const expected: [string, string, number, string, string][] = [
    ['voice-assistant', 'voice', 0, 'mic', 'Голосовой ассистент'],
    ['fix-grammar', 'selection', 0, 'type', 'Исправить грамматику'],
    ['translate-en', 'selection', 1, 'languages', 'Перевести на английский'],
    ['make-shorter', 'selection', 2, 'scissors', 'Сократить'],
    ['it-format-note', 'selection', 3, 'code', 'IT: оформить заметку'],
    ['polite-work-message', 'selection', 4, 'message-square', 'Вежливое рабочее сообщение'],
    ['apply-voice-instruction', 'selection', 5, 'wand', 'Применить голосовую инструкцию'],
    ['dictation-cleanup', 'voice', 1, 'mic', 'Исправить расшифровку'],
    ['it-format-note-voice', 'voice', 2, 'code', 'IT: оформить заметку'],
    ['polite-work-message-voice', 'voice', 3, 'message-square', 'Вежливое рабочее сообщение'],
  ];

  it('are the application list, in order', () => {
    expect(builtinScenarios().map((s) => [s.id, s.kind, s.order, s.icon, s.title])).toEqual(expected);
  });

  it.each(builtinScenarios().map((s) => [s.id, s] as const))('%s is enabled, preset and inserts', (id, s) => {
    expect(s).toMatchObject({ enabled: true, preset: true, system: id === 'voice-assistant' });
    expect(s.pipeline.output).toBe('insert');
    expect(s.pipeline.voiceInstruction).toBe(id === 'apply-voice-instruction');
    expect(s.pipeline.processors).toHaveLength(id === 'voice-assistant' ? 0 : 1);
    for (const step of s.pipeline.processors) {
      expect(step).toMatchObject({ maxTokens: 0, disableThinking: true, temperature: 0.3 });
      expect(step.promptTemplate.length).toBeGreaterThan(40);
    }
  });

  it('keep the prompts of the application list', () => {
    const prompts = (builtinList as { pipeline: { processors: { promptTemplate: string }[] } }[]).map((s) => s.pipeline.processors.map((p) => p.promptTemplate));
    expect(builtinScenarios().map((s) => s.pipeline.processors.map((p) => p.promptTemplate))).toEqual(prompts);
  });

  it('name presets by translation and templates by their description or prompt', () => {
    const t = (key: string, options?: Record<string, unknown>) => (key === 'scenarios.fix-grammar.name' ? 'Fix grammar' : String(options?.defaultValue));
    const [, fix] = builtinScenarios();
    expect(scenarioDisplayName(fix!, t)).toBe('Fix grammar');
    expect(scenarioDisplayName({ ...fix!, id: 'mine' }, t)).toBe('Исправить грамматику');
    expect(scenarioDisplayName({ ...fix!, preset: false, title: 'Own' }, t)).toBe('Own');
    expect(templateDescription(fix!, t)).toBe(fix!.pipeline.processors[0]!.promptTemplate.slice(0, 160));
  });
});
