// How a stored hotkey spec ("RightCmd", "Option+ArrowLeft", "Keycode50") is shown: as key caps,
// compactly, and spelled out. On Linux the hotkey layer maps Command to Super and Option to Alt,
// so those are the words shown; the stored spec is never rewritten.

export type KeySide = 'L' | 'R' | null;

export interface KeyCap {
  side: KeySide;
  // The cap's label without its side.
  label: string;
  // The word used when the spec is spelled out.
  word: string;
}

const MODIFIERS: Record<string, { label: string; word: string }> = {
  cmd: { label: 'Super', word: 'Super' },
  command: { label: 'Super', word: 'Super' },
  meta: { label: 'Super', word: 'Super' },
  super: { label: 'Super', word: 'Super' },
  option: { label: 'Alt', word: 'Alt' },
  alt: { label: 'Alt', word: 'Alt' },
  control: { label: 'Ctrl', word: 'Ctrl' },
  ctrl: { label: 'Ctrl', word: 'Ctrl' },
  shift: { label: 'Shift', word: 'Shift' },
  fn: { label: 'Fn', word: 'Fn' },
  function: { label: 'Fn', word: 'Fn' },
};

// Keys whose cap is a symbol, with the word they are spelled as (the label when absent).
const KEYS: Record<string, { label: string; word?: string }> = {
  arrowleft: { label: '←' },
  left: { label: '←' },
  arrowright: { label: '→' },
  right: { label: '→' },
  arrowup: { label: '↑' },
  up: { label: '↑' },
  arrowdown: { label: '↓' },
  down: { label: '↓' },
  enter: { label: '↵', word: 'Enter' },
  return: { label: '↵', word: 'Enter' },
  tab: { label: '⇥', word: 'Tab' },
  space: { label: '␣', word: 'Space' },
  backspace: { label: '⌫', word: 'Bksp' },
  escape: { label: '⎋', word: 'Esc' },
  esc: { label: '⎋', word: 'Esc' },
  delete: { label: '⌦', word: 'Del' },
  equal: { label: '=' },
  minus: { label: '-' },
  bracketright: { label: ']' },
  bracketleft: { label: '[' },
  quote: { label: "'" },
  semicolon: { label: ';' },
  backslash: { label: '\\' },
  comma: { label: ',' },
  slash: { label: '/' },
  period: { label: '.' },
  backquote: { label: '`' },
  intlbackslash: { label: '§' },
};

export function keyCap(token: string): KeyCap {
  const text = token.trim();
  const sided = /^(Left|Right)(.+)$/i.exec(text);
  if (sided) {
    const modifier = MODIFIERS[sided[2]!.toLowerCase()];
    if (modifier) return { side: sided[1]!.toLowerCase() === 'left' ? 'L' : 'R', ...modifier };
  }
  const modifier = MODIFIERS[text.toLowerCase()];
  if (modifier) return { side: null, ...modifier };
  const code = /^Keycode(\d+)$/.exec(text);
  if (code) return { side: null, label: `#${code[1]}`, word: `#${code[1]}` };
  const known = KEYS[text.toLowerCase()];
  if (known) return { side: null, label: known.label, word: known.word ?? known.label };
  const label = text.length === 1 ? text.toUpperCase() : text;
  return { side: null, label, word: label };
}

export function keyCaps(spec: string): KeyCap[] {
  return spec
    .split('+')
    .map((token) => token.trim())
    .filter((token) => token !== '')
    .map(keyCap);
}

// Key caps as shown on the bar: "R Super", "Alt", "←".
export function hotkeySymbols(spec: string): string[] {
  return keyCaps(spec).map((cap) => (cap.side ? `${cap.side} ${cap.label}` : cap.label));
}

// Side letter and label without a blank; caps of words need a separator between them to stay
// readable, so caps are joined by "+".
export function hotkeyCompact(spec: string): string {
  return keyCaps(spec)
    .map((cap) => `${cap.side ?? ''}${cap.label}`)
    .join('+');
}

// "R Super", "Ctrl + Alt + Space".
export function hotkeySpelled(spec: string): string {
  return keyCaps(spec)
    .map((cap) => (cap.side ? `${cap.side} ${cap.word}` : cap.word))
    .join(' + ');
}

// Whether a stored spec's token names a key this file knows: a modifier (sided or not), a key
// code, a key with a symbol, a function key or a single character.
function knownToken(token: string): boolean {
  const text = token.trim();
  const sided = /^(?:Left|Right)(.+)$/i.exec(text);
  if (sided && MODIFIERS[sided[1]!.toLowerCase()]) return true;
  return Boolean(MODIFIERS[text.toLowerCase()] || KEYS[text.toLowerCase()]) || /^(?:Keycode\d+|F\d{1,2}|\S)$/i.test(text);
}

// The application's registration failures name a hotkey by its stored spec in quotes ("Failed
// to register settings hotkey 'RightOption+K': …", "Хоткей «Cmd+K» поддерживается только в
// сеансе X11"); shown to the user, each is spelled as the hotkeys tab spells it. Quoted text
// that is no spec (a scenario's title) stays as it is.
export function labelQuotedHotkeys(text: string): string {
  return text.replace(/'([^'\s]+)'|«([^»\s]+)»/g, (quoted, single: string | undefined, angled: string | undefined) => {
    const spec = single ?? angled ?? '';
    if (!spec.split('+').every((token) => token !== '' && knownToken(token))) return quoted;
    const label = hotkeySpelled(spec);
    return single !== undefined ? `'${label}'` : `«${label}»`;
  });
}

// The capture's live label is the keys held as symbols without separators ("⌃⌥T", "⌘"), as the
// application's capture writes them; shown with the words of the stored caps ("Ctrl+Alt+T",
// "Super"), so what the user holds reads as what they will see bound.
const LIVE_MODIFIERS: Record<string, string> = { '⌘': 'Super', '⌥': 'Alt', '⌃': 'Ctrl', '⇧': 'Shift' };

export function liveKeys(label: string): string {
  const parts: string[] = [];
  let rest = label;
  for (;;) {
    const symbol = rest.charAt(0);
    if (LIVE_MODIFIERS[symbol]) {
      parts.push(LIVE_MODIFIERS[symbol]!);
      rest = rest.slice(1);
    } else if (rest.startsWith('Fn')) {
      parts.push('Fn');
      rest = rest.slice(2);
    } else {
      break;
    }
  }
  if (rest !== '') parts.push(rest);
  return parts.join('+');
}
