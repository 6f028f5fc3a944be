// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { hotkeyCompact, hotkeySpelled, hotkeySymbols, labelQuotedHotkeys } from './hotkeyLabels';
import { compareVersions, isVersionAbove } from './semver';

describe('hotkey labels', () => {
  it.each<[string, string[], string, string]>([
    ['RightCmd', ['R Super'], 'RSuper', 'R Super'],
    ['LeftOption', ['L Alt'], 'LAlt', 'L Alt'],
    ['Option+ArrowLeft', ['Alt', '←'], 'Alt+←', 'Alt + ←'],
    ['Command+Shift+K', ['Super', 'Shift', 'K'], 'Super+Shift+K', 'Super + Shift + K'],
    ['Ctrl+Alt+Space', ['Ctrl', 'Alt', '␣'], 'Ctrl+Alt+␣', 'Ctrl + Alt + Space'],
    ['Control+Escape', ['Ctrl', '⎋'], 'Ctrl+⎋', 'Ctrl + Esc'],
    ['Meta+Backspace', ['Super', '⌫'], 'Super+⌫', 'Super + Bksp'],
    ['Fn+Delete', ['Fn', '⌦'], 'Fn+⌦', 'Fn + Del'],
    ['Keycode50', ['#50'], '#50', '#50'],
    ['RightShift+Enter', ['R Shift', '↵'], 'RShift+↵', 'R Shift + Enter'],
    ['Cmd+Comma', ['Super', ','], 'Super+,', 'Super + ,'],
    ['F5', ['F5'], 'F5', 'F5'],
  ])('%s', (spec, symbols, compact, spelled) => {
    expect(hotkeySymbols(spec)).toEqual(symbols);
    expect(hotkeyCompact(spec)).toBe(compact);
    expect(hotkeySpelled(spec)).toBe(spelled);
  });

  it.each<[string, string]>([
    ["Failed to register settings hotkey 'RightOption+K': the key is grabbed", "Failed to register settings hotkey 'R Alt + K': the key is grabbed"],
    ["Failed to register scenario nav hotkey 'Cmd+ArrowLeft': already grabbed", "Failed to register scenario nav hotkey 'Super + ←': already grabbed"],
    ['Хоткей «LeftCmd» поддерживается только в сеансе X11', 'Хоткей «L Super» поддерживается только в сеансе X11'],
    ["не удалось зарегистрировать 'Keycode50': занят", "не удалось зарегистрировать '#50': занят"],
    // Quoted text that is no hotkey, or a spec with a key this page does not know, stays.
    ["Хоткей сценария 'Dictation' невалиден: неизвестный модификатор 'Hyper'", "Хоткей сценария 'Dictation' невалиден: неизвестный модификатор 'Hyper'"],
    ["Хоткей сценария 'Fix grammar' невалиден", "Хоткей сценария 'Fix grammar' невалиден"],
    ['no quotes at all', 'no quotes at all'],
  ])('a message that names a hotkey by its spec names it by its label: %s', (text, shown) => {
    expect(labelQuotedHotkeys(text)).toBe(shown);
  });

  it('shows nothing for an unbound hotkey', () => {
    expect(hotkeySymbols('')).toEqual([]);
    expect(hotkeySpelled('')).toBe('');
  });
});

describe('version order', () => {
  // Each version ranks above the one before it.
  const ascending = ['1.0.0-alpha', '1.0.0-alpha.1', '1.0.0-alpha.beta', '1.0.0-beta', '1.0.0-beta.2', '1.0.0-beta.11', '1.0.0-rc.1', '1.0.0', '1.5.0', '1.5.1', '1.6.0-alpha', '1.6.0-beta.1', '1.6.0-beta.2', '1.6.0', '1.6.1', '1.10.0', '2.0.0'];
  it('follows Semantic Versioning precedence', () => {
    for (let i = 0; i < ascending.length; i += 1) {
      for (let j = 0; j < ascending.length; j += 1) {
        expect(Math.sign(compareVersions(ascending[i]!, ascending[j]!)), `${ascending[i]} vs ${ascending[j]}`).toBe(Math.sign(i - j));
      }
    }
  });

  it.each<[string, string, number]>([
    ['1.6.0+build.5', '1.6.0', 0],
    ['1.6.0-beta.2+x', '1.6.0-beta.2+y', 0],
    ['99999999999999999999.0.0', '99999999999999999998.0.0', 1],
    ['1.6', '1.5.9', 1],
    ['banana', 'apple', 1],
    ['1.6.0', 'v1.6.0', -1],
  ])('%s against %s', (a, b, sign) => {
    expect(Math.sign(compareVersions(a, b))).toBe(sign);
  });

  it('answers whether one is above the other', () => {
    expect(isVersionAbove('1.6.1', '1.6.0')).toBe(true);
    expect(isVersionAbove('1.6.0', '1.6.0')).toBe(false);
  });
});
