// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { normalizeScenario, type Scenario } from '../../../lib/scenarios';
import { blocksOf, canMove, dropBlock, insertBlock, insertionKinds, insertionPoints, moveBlock, newStepId, removeBlock, restoreBlock, validateBlocks, withBlocks, type Block, type Edit } from './blocks';

const scenario = (kind: 'voice' | 'selection', steps: string[], pipeline: Record<string, unknown> = {}): Scenario =>
  normalizeScenario({ id: 'x', kind, title: 'X', pipeline: { processors: steps.map((id) => ({ id, promptTemplate: `p ${id}` })), output: 'insert', ...pipeline } });
const source: Block = { kind: 'source', id: 'source' };
const voice: Block = { kind: 'voice-instruction', id: 'voice-instruction' };
const output: Block = { kind: 'output', id: 'output', output: 'insert' };
const step = (id: string): Block => ({ kind: 'step', id, step: { id, promptTemplate: '{{input}}', model: '', providerId: '', maxTokens: 0, keepAlive: '', disableThinking: false, reasoningEffort: '', temperature: 0.3 } });
const ids = (edit: Edit) => ('blocks' in edit ? edit.blocks.map((b) => b.id).join(' ') : `refused ${edit.refused}`);

describe('editor blocks', () => {
  it('draws a selection scenario with its voice instruction and rebuilds the same pipeline', () => {
    const s = scenario('selection', ['x-step-1', 'x-step-2'], { voiceInstruction: true, output: 'clipboard' });
    const blocks = blocksOf(s);
    expect(blocks.map((b) => b.id)).toEqual(['source', 'voice-instruction', 'x-step-1', 'x-step-2', 'output']);
    expect(withBlocks(s, blocks).pipeline).toEqual(s.pipeline);
    expect(withBlocks(s, blocks.filter((b) => b.kind !== 'output')).pipeline.output).toBe('insert');
  });

  // The rules in their order: the first broken one is the message.
  it.each<[string, 'voice' | 'selection', Block[], string | null]>([
    ['a valid column', 'selection', [source, voice, step('a'), output], null],
    ['the source not first', 'selection', [step('a'), source, output], 'source_first'],
    ['two sources', 'selection', [source, source, output], 'source_first'],
    ['no source and no output: the source rule first', 'selection', [step('a')], 'source_first'],
    ['the output not last', 'selection', [source, output, step('a')], 'output_last'],
    ['two outputs', 'selection', [source, output, output], 'output_last'],
    ['a voice instruction in a voice scenario', 'voice', [source, voice, voice, output], 'voice_instruction_selection_only'],
    ['two voice instructions', 'selection', [source, voice, voice, step('a'), output], 'voice_instruction_once'],
    ['the voice instruction after a step', 'selection', [source, step('a'), voice, output], 'voice_instruction_before_llm'],
  ])('%s', (_name, kind, blocks, code) => {
    expect(validateBlocks(kind, blocks)).toBe(code);
  });

  it.each<[string, Scenario, string[][]]>([
    ['voice: a step at every point, never a voice instruction', scenario('voice', ['x-step-1']), [['step'], ['step']]],
    ['selection: a voice instruction only where no step comes before it', scenario('selection', ['x-step-1']), [['step', 'voice-instruction'], ['step']]],
    ['selection with an instruction: no second one, no step before it', scenario('selection', ['x-step-1'], { voiceInstruction: true }), [[], ['step'], ['step']]],
    ['selection without steps', scenario('selection', []), [['step', 'voice-instruction']]],
  ])('insertion points: %s', (_name, s, kinds) => {
    const blocks = blocksOf(s);
    expect(insertionPoints(s, blocks).map((i) => insertionKinds(s, blocks, i))).toEqual(kinds);
  });

  it('gives a system scenario no insertion points and refuses an insertion', () => {
    const s = normalizeScenario({ id: 'voice-assistant', kind: 'voice', system: true });
    expect(insertionPoints(s, blocksOf(s))).toEqual([]);
    expect(insertionKinds(s, blocksOf(s), 1)).toEqual([]);
    expect('refused' in insertBlock(s, blocksOf(s), 1, 'step')).toBe(true);
  });

  it('names a new step after the count of steps, raised until free', () => {
    expect(newStepId('x', [source, output])).toBe('x-step-1');
    expect(newStepId('x', [source, step('x-step-2'), output])).toBe('x-step-3');
    expect(newStepId('x', [source, step('x-step-1'), step('x-step-3'), output])).toBe('x-step-4');
    const s = scenario('voice', ['x-step-2']);
    const edit = insertBlock(s, blocksOf(s), 1, 'step');
    expect(ids(edit)).toBe('source x-step-3 x-step-2 output');
    if ('blocks' in edit) expect(edit.blocks[1]).toMatchObject({ step: { promptTemplate: '{{input}}', maxTokens: 0, disableThinking: false, temperature: 0.3, providerId: '', model: '' } });
  });

  it.each<[string, Block[], (b: Block[]) => Edit, string]>([
    ['a step moves up', [source, step('a'), step('b'), output], (b) => moveBlock('selection', b, 2, 1), 'source b a output'],
    ['a step does not move above the source', [source, step('a'), output], (b) => moveBlock('selection', b, 1, 0), 'refused source_first'],
    ['a step does not move below the output', [source, step('a'), output], (b) => moveBlock('selection', b, 1, 2), 'refused output_last'],
    ['the source does not move', [source, step('a'), output], (b) => moveBlock('selection', b, 0, 1), 'refused source_first'],
    ['a step does not pass before the voice instruction', [source, voice, step('a'), output], (b) => moveBlock('selection', b, 2, 1), 'refused voice_instruction_before_llm'],
    ['a step dropped on another takes its place', [source, step('a'), step('b'), step('c'), output], (b) => dropBlock('selection', b, 'c', 'a'), 'source c a b output'],
    ['a step dropped on the output leaves the column', [source, step('a'), step('b'), output], (b) => dropBlock('selection', b, 'a', 'output'), 'refused output_last'],
    ['nothing is dropped on the source', [source, step('a'), output], (b) => dropBlock('selection', b, 'a', 'source'), 'refused source_first'],
    ['the voice instruction dropped after a step is refused', [source, voice, step('a'), output], (b) => dropBlock('selection', b, 'voice-instruction', 'a'), 'refused voice_instruction_before_llm'],
  ])('%s', (_name, blocks, edit, expected) => {
    expect(ids(edit(blocks))).toBe(expected);
  });

  it('enables a move button only where the move by one is valid', () => {
    const blocks = [source, voice, step('a'), step('b'), output];
    expect([1, 2, 3].map((i) => [canMove('selection', blocks, i, -1), canMove('selection', blocks, i, 1)])).toEqual([
      [false, false],
      [false, true],
      [true, false],
    ]);
  });

  it('puts a deleted block back at its index, and the only step too', () => {
    const blocks = [source, step('a'), step('b'), output];
    const removed = removeBlock(blocks, 1)!;
    expect(removed.blocks.map((b) => b.id)).toEqual(['source', 'b', 'output']);
    expect(ids(restoreBlock('selection', removed.blocks, removed.removed))).toBe('source a b output');
    const only = removeBlock([source, step('a'), output], 1)!;
    expect(ids(restoreBlock('selection', only.blocks, only.removed))).toBe('source a output');
    expect(ids(restoreBlock('selection', [source, output], { block: step('z'), index: 9 }))).toBe('source z output');
    expect(removeBlock(blocks, 0)).toBeNull();
    expect(removeBlock(blocks, 3)).toBeNull();
  });
});
