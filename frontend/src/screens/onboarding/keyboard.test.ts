// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { keyboardRows, keyMarks } from './keyboard';

const marked = (marks: Map<string, string>, kind: string) => [...marks].filter(([, k]) => k === kind).map(([id]) => id).sort();

describe('keyboard picture', () => {
  it('has five rows and the PC bottom row', () => {
    const rows = keyboardRows();
    expect(rows).toHaveLength(5);
    expect(rows[4]!.map((k) => k.id)).toEqual(['ControlLeft', 'SuperLeft', 'AltLeft', 'Space', 'AltRight', 'SuperRight', 'ContextMenu', 'ControlRight', 'ArrowLeft', 'ArrowUp', 'ArrowDown', 'ArrowRight']);
    expect(keyboardRows({ rightSuper: false })[4]!.map((k) => k.id)).not.toContain('SuperRight');
  });

  it('lights the default hotkeys and marks the rest with options', () => {
    const marks = keyMarks('RightCmd', { pickerHotkey: 'RightOption' });
    expect(marked(marks, 'active')).toEqual(['SuperRight']);
    expect(marked(marks, 'busy')).toEqual(['AltRight']);
    // The right Alt is busy already, so only the right Super... which is active: no popular key left.
    expect(marked(marks, 'popular')).toEqual([]);
    expect(marked(marks, 'modifier')).toEqual(['AltLeft', 'ControlLeft', 'ShiftLeft', 'ShiftRight', 'SuperLeft']);
  });

  it('lights both sides of a modifier named without a side', () => {
    const marks = keyMarks('Ctrl+Alt+Space', { pickerHotkey: 'RightCmd' });
    expect(marked(marks, 'active')).toEqual(['AltLeft', 'AltRight', 'ControlLeft', 'ControlRight', 'Space']);
    expect(marked(marks, 'busy')).toEqual(['SuperRight']);
    expect(marked(marks, 'popular')).toEqual([]);
    expect(marked(marks, 'modifier')).toEqual(['ShiftLeft', 'ShiftRight', 'SuperLeft']);
  });

  it.each([
    ['Cmd+Shift+K', ['KeyK', 'ShiftLeft', 'ShiftRight', 'SuperLeft', 'SuperRight']],
    ['Option+ArrowLeft', ['AltLeft', 'AltRight', 'ArrowLeft']],
    ['Command+Left', ['ArrowLeft', 'SuperLeft', 'SuperRight']],
    ['Meta+1', ['Digit1', 'SuperLeft', 'SuperRight']],
    ['LeftCtrl+Esc', ['ControlLeft', 'Escape']],
    ['Fn', []],
  ])('%s lights %j without options', (spec, keys) => {
    const marks = keyMarks(spec);
    expect(marked(marks, 'active')).toEqual(keys);
    expect(marked(marks, 'popular')).toEqual([]);
  });

  it('marks the popular keys when the hotkeys leave them free', () => {
    const marks = keyMarks('Ctrl+Alt+Space', { pickerHotkey: 'Ctrl+Shift+P' });
    expect(marked(marks, 'popular')).toEqual(['SuperRight']);
  });
});
