// The keyboard picture: a PC keyboard in five rows, and which keys a hotkey lights. Stored
// hotkeys name the Mac modifiers; on this system Command is Super and Option is Alt.

export interface PictureKey {
  id: string;
  label: string;
  // Relative width, 1 for a letter key.
  width: number;
}

const letters = (text: string) => [...text].map((c) => ({ id: `Key${c}`, label: c, width: 1 }));
const key = (id: string, label: string, width = 1): PictureKey => ({ id, label, width });

// Without a right Super key (many laptops), the bottom row has none either.
export function keyboardRows({ rightSuper = true }: { rightSuper?: boolean } = {}): PictureKey[][] {
  return [
    [
      key('Backquote', '`'),
      ...[...'1234567890'].map((d) => key(`Digit${d}`, d)),
      key('Minus', '-'),
      key('Equal', '='),
      key('Backspace', '⌫', 2),
    ],
    [key('Tab', 'Tab', 1.5), ...letters('QWERTYUIOP'), key('BracketLeft', '['), key('BracketRight', ']'), key('Backslash', '\\', 1.5)],
    [key('CapsLock', 'Caps', 1.75), ...letters('ASDFGHJKL'), key('Semicolon', ';'), key('Quote', "'"), key('Enter', 'Enter', 2.25)],
    [key('ShiftLeft', 'Shift', 2.25), ...letters('ZXCVBNM'), key('Comma', ','), key('Period', '.'), key('Slash', '/'), key('ShiftRight', 'Shift', 2.75)],
    [
      key('ControlLeft', 'Ctrl', 1.25),
      key('SuperLeft', 'Super', 1.25),
      key('AltLeft', 'Alt', 1.25),
      key('Space', '', 5.5),
      key('AltRight', 'AltGr', 1.25),
      ...(rightSuper ? [key('SuperRight', 'Super', 1.25)] : []),
      key('ContextMenu', 'Menu', 1.25),
      key('ControlRight', 'Ctrl', 1.25),
      key('ArrowLeft', '←'),
      key('ArrowUp', '↑'),
      key('ArrowDown', '↓'),
      key('ArrowRight', '→'),
    ],
  ];
}

const MODIFIER_KEYS: Record<string, string[]> = {
  cmd: ['SuperLeft', 'SuperRight'],
  command: ['SuperLeft', 'SuperRight'],
  meta: ['SuperLeft', 'SuperRight'],
  super: ['SuperLeft', 'SuperRight'],
  leftcmd: ['SuperLeft'],
  leftcommand: ['SuperLeft'],
  leftmeta: ['SuperLeft'],
  leftsuper: ['SuperLeft'],
  rightcmd: ['SuperRight'],
  rightcommand: ['SuperRight'],
  rightmeta: ['SuperRight'],
  rightsuper: ['SuperRight'],
  option: ['AltLeft', 'AltRight'],
  alt: ['AltLeft', 'AltRight'],
  leftoption: ['AltLeft'],
  leftalt: ['AltLeft'],
  rightoption: ['AltRight'],
  rightalt: ['AltRight'],
  shift: ['ShiftLeft', 'ShiftRight'],
  leftshift: ['ShiftLeft'],
  rightshift: ['ShiftRight'],
  control: ['ControlLeft', 'ControlRight'],
  ctrl: ['ControlLeft', 'ControlRight'],
  leftcontrol: ['ControlLeft'],
  leftctrl: ['ControlLeft'],
  rightcontrol: ['ControlRight'],
  rightctrl: ['ControlRight'],
  // A PC keyboard's Fn key sends nothing the system sees: nothing to light.
  fn: [],
  function: [],
};

const NAMED_KEYS: Record<string, string> = {
  esc: 'Escape',
  escape: 'Escape',
  left: 'ArrowLeft',
  arrowleft: 'ArrowLeft',
  right: 'ArrowRight',
  arrowright: 'ArrowRight',
  up: 'ArrowUp',
  arrowup: 'ArrowUp',
  down: 'ArrowDown',
  arrowdown: 'ArrowDown',
  space: 'Space',
  enter: 'Enter',
  return: 'Enter',
  tab: 'Tab',
  backspace: 'Backspace',
  minus: 'Minus',
  equal: 'Equal',
  backquote: 'Backquote',
  bracketleft: 'BracketLeft',
  bracketright: 'BracketRight',
  backslash: 'Backslash',
  semicolon: 'Semicolon',
  quote: 'Quote',
  comma: 'Comma',
  period: 'Period',
  slash: 'Slash',
  capslock: 'CapsLock',
};

// The picture's keys of one part of a hotkey spec.
export function keysOfPart(part: string): string[] {
  const name = part.trim().toLowerCase();
  if (name in MODIFIER_KEYS) return MODIFIER_KEYS[name]!;
  if (name in NAMED_KEYS) return [NAMED_KEYS[name]!];
  if (/^[a-z]$/.test(name)) return [`Key${name.toUpperCase()}`];
  if (/^[0-9]$/.test(name)) return [`Digit${name}`];
  if (/^digit[0-9]$/.test(name)) return [`Digit${name.slice(5)}`];
  if (/^key[a-z]$/.test(name)) return [`Key${name.slice(3).toUpperCase()}`];
  return [];
}

export function keysOfHotkey(spec: string): Set<string> {
  return new Set(spec.split('+').flatMap((part) => (part.trim() === '' ? [] : keysOfPart(part))));
}

export type KeyMark = 'active' | 'busy' | 'popular' | 'modifier';

const POPULAR = ['SuperRight', 'AltRight'];
const MODIFIER = ['SuperLeft', 'AltLeft', 'ShiftLeft', 'ShiftRight', 'ControlLeft'];

// The mark of every marked key: the shown hotkey's keys are active; with options, the picker
// hotkey's keys are busy, the keys people like for a hotkey of their own popular, and the keys
// that only serve in a combination modifiers. A key keeps the first mark it gets.
export function keyMarks(hotkey: string, options: { pickerHotkey: string } | null = null): Map<string, KeyMark> {
  const marks = new Map<string, KeyMark>();
  const mark = (ids: Iterable<string>, kind: KeyMark) => {
    for (const id of ids) if (!marks.has(id)) marks.set(id, kind);
  };
  mark(keysOfHotkey(hotkey), 'active');
  if (options) {
    mark(keysOfHotkey(options.pickerHotkey), 'busy');
    mark(POPULAR, 'popular');
    mark(MODIFIER, 'modifier');
  }
  return marks;
}
