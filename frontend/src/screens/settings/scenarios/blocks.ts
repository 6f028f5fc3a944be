// A scenario's pipeline as the editor draws it: a column of blocks (source, optional voice
// instruction, steps, output), the rules a column must keep, and the insertions, moves and
// deletions that keep them. An operation that would break a rule answers null and is not made.
import type { Scenario, ScenarioKind, ScenarioPipeline, ScenarioStep } from '../../../lib/scenarios';

export const SOURCE_ID = 'source';
export const VOICE_INSTRUCTION_ID = 'voice-instruction';
export const OUTPUT_ID = 'output';

export type Block =
  | { kind: 'source'; id: typeof SOURCE_ID }
  | { kind: 'voice-instruction'; id: typeof VOICE_INSTRUCTION_ID }
  | { kind: 'step'; id: string; step: ScenarioStep }
  | { kind: 'output'; id: typeof OUTPUT_ID; output: ScenarioPipeline['output'] };

export type ValidationCode = 'source_first' | 'output_last' | 'voice_instruction_selection_only' | 'voice_instruction_once' | 'voice_instruction_before_llm';

export type InsertKind = 'step' | 'voice-instruction';

export function blocksOf(scenario: Scenario): Block[] {
  const { pipeline } = scenario;
  return [
    { kind: 'source', id: SOURCE_ID },
    ...(pipeline.voiceInstruction ? [{ kind: 'voice-instruction', id: VOICE_INSTRUCTION_ID } as const] : []),
    ...pipeline.processors.map((step) => ({ kind: 'step', id: step.id, step }) as const),
    { kind: 'output', id: OUTPUT_ID, output: pipeline.output },
  ];
}

// The pipeline the blocks stand for; the source follows the kind. The caller normalises.
export function withBlocks(scenario: Scenario, blocks: Block[]): Scenario {
  const output = blocks.find((b) => b.kind === 'output');
  const pipeline: ScenarioPipeline = {
    source: scenario.kind === 'voice' ? 'voice' : 'selectedText',
    voiceInstruction: blocks.some((b) => b.kind === 'voice-instruction'),
    processors: blocks.flatMap((b) => (b.kind === 'step' ? [b.step] : [])),
    output: output?.kind === 'output' ? output.output : 'insert',
  };
  return { ...scenario, pipeline };
}

export function validateBlocks(kind: ScenarioKind, blocks: Block[]): ValidationCode | null {
  const count = (k: Block['kind']) => blocks.filter((b) => b.kind === k).length;
  if (blocks[0]?.kind !== 'source' || count('source') !== 1) return 'source_first';
  if (blocks[blocks.length - 1]?.kind !== 'output' || count('output') !== 1) return 'output_last';
  const voice = count('voice-instruction');
  if (voice > 0 && kind === 'voice') return 'voice_instruction_selection_only';
  if (voice > 1) return 'voice_instruction_once';
  const instruction = blocks.findIndex((b) => b.kind === 'voice-instruction');
  const firstStep = blocks.findIndex((b) => b.kind === 'step');
  if (instruction >= 0 && firstStep >= 0 && instruction > firstStep) return 'voice_instruction_before_llm';
  return null;
}

export type Edit = { blocks: Block[] } | { refused: ValidationCode };

function checked(kind: ScenarioKind, blocks: Block[]): Edit {
  const code = validateBlocks(kind, blocks);
  return code ? { refused: code } : { blocks };
}

// A new step's id: "<scenario id>-step-<k>", k the number of steps plus one, raised until free.
export function newStepId(scenarioId: string, blocks: Block[]): string {
  const taken = new Set(blocks.map((b) => b.id));
  let k = blocks.filter((b) => b.kind === 'step').length + 1;
  while (taken.has(`${scenarioId}-step-${k}`)) k += 1;
  return `${scenarioId}-step-${k}`;
}

export function newStep(id: string): ScenarioStep {
  return { id, promptTemplate: '{{input}}', model: '', providerId: '', maxTokens: 0, keepAlive: '', disableThinking: false, reasoningEffort: '', temperature: 0.3 };
}

function blockOfKind(kind: InsertKind, scenarioId: string, blocks: Block[]): Block {
  if (kind === 'voice-instruction') return { kind: 'voice-instruction', id: VOICE_INSTRUCTION_ID };
  const id = newStepId(scenarioId, blocks);
  return { kind: 'step', id, step: newStep(id) };
}

// Inserting at `index` puts the block between blocks index−1 and index.
export function insertBlock(scenario: Scenario, blocks: Block[], index: number, kind: InsertKind): Edit {
  if (scenario.system || index < 1 || index > blocks.length - 1) return { refused: index < 1 ? 'source_first' : 'output_last' };
  const next = [...blocks];
  next.splice(index, 0, blockOfKind(kind, scenario.id, blocks));
  return checked(scenario.kind, next);
}

// The kinds an insertion point offers; none for a system scenario.
export function insertionKinds(scenario: Scenario, blocks: Block[], index: number): InsertKind[] {
  if (scenario.system) return [];
  const kinds: InsertKind[] = scenario.kind === 'selection' && !blocks.some((b) => b.kind === 'voice-instruction') ? ['step', 'voice-instruction'] : ['step'];
  return kinds.filter((kind) => 'blocks' in insertBlock(scenario, blocks, index, kind));
}

// The points between every two neighbouring blocks: 1 … n−1.
export function insertionPoints(scenario: Scenario, blocks: Block[]): number[] {
  if (scenario.system) return [];
  return blocks.slice(1).map((_, i) => i + 1);
}

function movable(block: Block | undefined): boolean {
  return block?.kind === 'step' || block?.kind === 'voice-instruction';
}

// Takes the block at `from` out and puts it at `to` (the place of the block that was there).
export function moveBlock(kind: ScenarioKind, blocks: Block[], from: number, to: number): Edit {
  if (!movable(blocks[from])) return { refused: blocks[from]?.kind === 'output' ? 'output_last' : 'source_first' };
  if (to < 0 || to >= blocks.length) return { refused: to < 0 ? 'source_first' : 'output_last' };
  if (from === to) return { blocks };
  const next = [...blocks];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved!);
  return checked(kind, next);
}

// A drop of one block onto another: the dragged block takes the target's place. The source
// takes no drop.
export function dropBlock(kind: ScenarioKind, blocks: Block[], draggedId: string, targetId: string): Edit {
  const from = blocks.findIndex((b) => b.id === draggedId);
  const to = blocks.findIndex((b) => b.id === targetId);
  if (from < 0 || to < 0) return { refused: 'source_first' };
  if (blocks[to]!.kind === 'source') return { refused: 'source_first' };
  return moveBlock(kind, blocks, from, to);
}

export function canMove(kind: ScenarioKind, blocks: Block[], index: number, by: -1 | 1): boolean {
  const edit = moveBlock(kind, blocks, index, index + by);
  return 'blocks' in edit && edit.blocks !== blocks;
}

export interface RemovedBlock {
  block: Block;
  index: number;
}

export function removeBlock(blocks: Block[], index: number): { blocks: Block[]; removed: RemovedBlock } | null {
  const block = blocks[index];
  if (!movable(block)) return null;
  return { blocks: blocks.filter((_, i) => i !== index), removed: { block: block!, index } };
}

// Back at its index, or just before the output when the column got shorter.
export function restoreBlock(kind: ScenarioKind, blocks: Block[], removed: RemovedBlock): Edit {
  const next = [...blocks];
  next.splice(Math.min(removed.index, Math.max(1, blocks.length - 1)), 0, removed.block);
  return checked(kind, next);
}
