// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { normalizeScenario, type Scenario } from '../../lib/scenarios';
import { addScenario, moveScenario, removeScenario, restoreScenario, updateScenario } from './scenarioList';

const make = (id: string, kind: 'voice' | 'selection', order: number, extra: Record<string, unknown> = {}): Scenario =>
  ({ ...normalizeScenario({ id, title: id, kind, order, preset: false, system: false, ...extra }), kind, order }) as Scenario;
// Two kinds interleaved, as a stored list may hold them.
const list = () => [make('v0', 'voice', 0), make('s0', 'selection', 0), make('v1', 'voice', 1), make('v2', 'voice', 2), make('s1', 'selection', 1)];
const shape = (scenarios: Scenario[]) => scenarios.map((s) => `${s.id}:${s.order}`).join(' ');

describe('scenario list operations', () => {
  it.each<[string, (l: Scenario[]) => { scenarios: Scenario[]; lastDeleted: Scenario | null } | null, string | null]>([
    ['add appends with the next order of its kind', (l) => addScenario(l, null, make('v9', 'voice', 7)), 'v0:0 s0:0 v1:1 v2:2 s1:1 v9:3'],
    ['update replaces by id', (l) => updateScenario(l, null, { ...l[2]!, title: 'renamed' }), 'v0:0 s0:0 v1:1 v2:2 s1:1'],
    ['update of an unknown id changes nothing', (l) => updateScenario(l, null, make('nope', 'voice', 0)), null],
    ['remove renumbers the rest of its kind', (l) => removeScenario(l, null, 'v1'), 'v0:0 s0:0 v2:1 s1:1'],
    ['a system scenario is not removed', (l) => removeScenario([...l, make('sys', 'voice', 3, { system: true })], null, 'sys'), null],
    ['move puts the first at the second place', (l) => moveScenario(l, null, 'v2', 'v0'), 'v2:0 s0:0 v0:1 v1:2 s1:1'],
    ['move down', (l) => moveScenario(l, null, 'v0', 'v1'), 'v1:0 s0:0 v0:1 v2:2 s1:1'],
    ['move across kinds changes nothing', (l) => moveScenario(l, null, 'v0', 's1'), null],
  ])('%s', (_name, operation, expected) => {
    const result = operation(list());
    expect(result ? shape(result.scenarios) : null).toBe(expected);
  });

  it('remembers a removed scenario and restores it at its place, after the other kind', () => {
    const removed = removeScenario(list(), null, 'v1')!;
    expect(removed.lastDeleted?.id).toBe('v1');
    const restored = restoreScenario(removed.scenarios, removed.lastDeleted)!;
    expect(shape(restored.scenarios)).toBe('s0:0 s1:1 v0:0 v1:1 v2:2');
    expect(restored.lastDeleted).toBeNull();
    expect(updateScenario(list(), null, { ...list()[2]!, title: 'renamed' })!.scenarios[2]!.title).toBe('renamed');
  });

  it('restores at the end when its kind got shorter, and not at all when its id came back', () => {
    const removed = removeScenario(list(), null, 'v2')!;
    const shorter = removeScenario(removed.scenarios, null, 'v1')!.scenarios;
    expect(shape(restoreScenario(shorter, removed.lastDeleted)!.scenarios)).toBe('s0:0 s1:1 v0:0 v2:1');
    const back = restoreScenario(list(), make('v1', 'voice', 1))!;
    expect(shape(back.scenarios)).toBe(shape(list()));
    expect(back.lastDeleted).toBeNull();
    expect(restoreScenario(list(), null)).toBeNull();
  });
});
