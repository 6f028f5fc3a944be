// The scenario list's operations over the working copy. Each answers the new list and the last
// deleted scenario, or null when it changes nothing. Within a kind, `order` is always 0..n−1.
import { isRemovable, normalizeScenario, type Scenario, type ScenarioKind } from '../../lib/scenarios';

export interface ListChange {
  scenarios: Scenario[];
  lastDeleted: Scenario | null;
}

function ofKind(list: Scenario[], kind: ScenarioKind): Scenario[] {
  return list.filter((s) => s.kind === kind).sort((a, b) => a.order - b.order);
}

// The kind's scenarios in the given order, numbered again: each slot the kind held in the list
// takes the next of the new order, or, with `kindLast`, the kind follows the other kind.
function withKind(list: Scenario[], kind: ScenarioKind, ordered: Scenario[], kindLast = false): Scenario[] {
  const queue = ordered.map((s, i) => (s.order === i ? s : { ...s, order: i }));
  if (kindLast) return [...list.filter((s) => s.kind !== kind), ...queue];
  const result = list.flatMap((s) => (s.kind !== kind ? [s] : queue.length > 0 ? [queue.shift()!] : []));
  return [...result, ...queue];
}

export function addScenario(list: Scenario[], lastDeleted: Scenario | null, scenario: Scenario): ListChange {
  const added = normalizeScenario(scenario);
  return { scenarios: [...list, { ...added, order: ofKind(list, added.kind).length }], lastDeleted };
}

export function updateScenario(list: Scenario[], lastDeleted: Scenario | null, scenario: Scenario): ListChange | null {
  const index = list.findIndex((s) => s.id === scenario.id);
  if (index < 0) return null;
  const scenarios = [...list];
  scenarios[index] = normalizeScenario(scenario);
  return { scenarios, lastDeleted };
}

export function removeScenario(list: Scenario[], _lastDeleted: Scenario | null, id: string): ListChange | null {
  const removed = list.find((s) => s.id === id);
  if (!removed || !isRemovable(removed)) return null;
  const rest = list.filter((s) => s.id !== id);
  return { scenarios: withKind(rest, removed.kind, ofKind(rest, removed.kind)), lastDeleted: removed };
}

export function moveScenario(list: Scenario[], lastDeleted: Scenario | null, id: string, toId: string): ListChange | null {
  const moved = list.find((s) => s.id === id);
  const target = list.find((s) => s.id === toId);
  if (!moved || !target || moved.kind !== target.kind || id === toId) return null;
  const ordered = ofKind(list, moved.kind);
  const to = ordered.findIndex((s) => s.id === toId);
  const without = ordered.filter((s) => s.id !== id);
  without.splice(to, 0, moved);
  return { scenarios: withKind(list, moved.kind, without), lastDeleted };
}

export function restoreScenario(list: Scenario[], lastDeleted: Scenario | null): ListChange | null {
  if (!lastDeleted) return null;
  if (list.some((s) => s.id === lastDeleted.id)) return { scenarios: list, lastDeleted: null };
  const ordered = ofKind(list, lastDeleted.kind);
  ordered.splice(Math.min(lastDeleted.order, ordered.length), 0, lastDeleted);
  return { scenarios: withKind(list, lastDeleted.kind, ordered, true), lastDeleted: null };
}
