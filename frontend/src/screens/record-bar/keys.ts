// The bar's keys: what a key press on the window asks for in the current phase.
import type { FlowContext } from './flowView';

export type KeyAction =
  | { kind: 'cancel' }
  | { kind: 'stop'; key: 'Space' | 'Enter' }
  | { kind: 'browse'; direction: -1 | 1 }
  | { kind: 'confirm'; scenarioId: string | null }
  | { kind: 'none' };

export interface KeyPress {
  key: string;
  // The focus is in a text field, where keys belong to the field.
  inTextField: boolean;
}

export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) return !['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file'].includes(target.type);
  return false;
}

export function keyAction(press: KeyPress, phase: string, context: FlowContext): KeyAction {
  if (press.inTextField) return { kind: 'none' };
  const { key } = press;
  if (key === 'Escape') return { kind: 'cancel' };
  if (phase === 'recording_for_scenario' && (key === ' ' || key === 'Spacebar' || key === 'Enter')) {
    return { kind: 'stop', key: key === 'Enter' ? 'Enter' : 'Space' };
  }
  if (phase !== 'scenario_select') return { kind: 'none' };
  if (key === 'ArrowLeft') return { kind: 'browse', direction: -1 };
  if (key === 'ArrowRight') return { kind: 'browse', direction: 1 };
  if (key === 'Enter') return { kind: 'confirm', scenarioId: null };
  if (/^[1-9]$/.test(key)) {
    const item = context.roster.items[Number(key) - 1];
    return item ? { kind: 'confirm', scenarioId: item.id } : { kind: 'none' };
  }
  return { kind: 'none' };
}
