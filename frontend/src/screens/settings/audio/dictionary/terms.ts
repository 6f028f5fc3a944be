// The term dictionary's editing rules over the working list, which may hold entries that are
// not complete yet; only complete entries reach the settings. Every operation is a pure step
// from one editor state to the next.
import type { SttTermEntry } from '../../../../lib/settings';
import type { CapabilityState } from '../subTabs';

export interface Refusal {
  form: string;
  term: string;
}

export interface EditorState {
  list: SttTermEntry[];
  // The entry being edited, or null.
  editing: number | null;
  // The text in the heard-form field.
  field: string;
  refusal: Refusal | null;
}

export const EMPTY_EDITOR: EditorState = { list: [], editing: null, field: '', refusal: null };

// Heard forms are the same form when they differ only in letter case or surrounding blanks.
export const formIdentity = (form: string): string => form.trim().toLowerCase();

// The first entry holding the form, or -1.
export function ownerOf(list: readonly SttTermEntry[], form: string): number {
  const id = formIdentity(form);
  return list.findIndex((entry) => entry.heardForms.some((f) => formIdentity(f) === id));
}

export const isIncomplete = (entry: SttTermEntry): boolean => entry.display.trim() === '' || !entry.heardForms.some((f) => f.trim() !== '');

// An entry that replaces nothing: no forms, or every form is the spelling itself.
export const isIdle = (entry: SttTermEntry): boolean =>
  entry.heardForms.length === 0 || entry.heardForms.every((f) => formIdentity(f) === formIdentity(entry.display));

// What the settings hold of the working list: trimmed, without empty forms and incomplete entries.
export function storedEntries(list: readonly SttTermEntry[]): SttTermEntry[] {
  const out: SttTermEntry[] = [];
  for (const entry of list) {
    const display = entry.display.trim();
    const heardForms = entry.heardForms.map((f) => f.trim()).filter((f) => f !== '');
    if (display !== '' && heardForms.length > 0) out.push({ display, heardForms });
  }
  return out;
}

// Adds the ";"-separated forms in `text` to entry `index`. A form another entry owns is refused;
// the message shows the last refusal of a text that changed anything, and clears once a text is
// taken without refusals.
export function addForms(state: EditorState, index: number, text: string): EditorState {
  const entry = state.list[index];
  if (!entry) return state;
  const forms = [...entry.heardForms];
  let list = state.list;
  let changed = false;
  let refusal: Refusal | null = null;
  for (const raw of text.split(';')) {
    const part = raw.trim();
    if (part === '' || forms.some((f) => formIdentity(f) === formIdentity(part))) continue;
    const owner = ownerOf(list, part);
    if (owner !== -1 && owner !== index) {
      refusal = { form: part, term: list[owner]!.display };
      changed = true;
      continue;
    }
    forms.push(part);
    changed = true;
    list = list.map((e, i) => (i === index ? { ...e, heardForms: [...forms] } : e));
  }
  if (!changed) return state;
  return { ...state, list, refusal };
}

// Typing in the heard-form field: everything before the last ";" becomes forms, the rest stays.
export function typeField(state: EditorState, text: string): EditorState {
  const cut = text.lastIndexOf(';');
  if (cut < 0 || state.editing === null) return { ...state, field: text };
  return { ...addForms(state, state.editing, text.slice(0, cut)), field: text.slice(cut + 1) };
}

// Enter, or leaving the field: the field's text becomes forms and the field empties.
export function commitField(state: EditorState): EditorState {
  if (state.editing === null) return { ...state, field: '' };
  return { ...addForms(state, state.editing, state.field), field: '' };
}

// Backspace in the empty field removes the entry's last form.
export function removeLastForm(state: EditorState): EditorState {
  if (state.editing === null || state.field !== '') return state;
  return removeForm(state, state.editing, (state.list[state.editing]?.heardForms.length ?? 0) - 1);
}

export function removeForm(state: EditorState, index: number, form: number): EditorState {
  const entry = state.list[index];
  if (!entry || form < 0 || form >= entry.heardForms.length) return state;
  return { ...state, list: state.list.map((e, i) => (i === index ? { ...e, heardForms: e.heardForms.filter((_, j) => j !== form) } : e)) };
}

export function setDisplay(state: EditorState, index: number, display: string): EditorState {
  return { ...state, list: state.list.map((e, i) => (i === index ? { ...e, display } : e)) };
}

// Drops empty entries (but `keep`) and merges entries of one trimmed spelling into the first of
// them, its forms appended in order without repeats. Gives the list and where each old entry
// went (-1 when it was dropped or merged into another).
export function tidy(list: readonly SttTermEntry[], keep: number | null = null): { list: SttTermEntry[]; moved: number[] } {
  const out: SttTermEntry[] = [];
  const moved: number[] = [];
  list.forEach((entry, i) => {
    const display = entry.display.trim();
    if (i !== keep && display === '' && entry.heardForms.length === 0) {
      moved.push(-1);
      return;
    }
    const first = display === '' ? -1 : out.findIndex((e) => e.display.trim() === display);
    if (first === -1) {
      moved.push(out.length);
      out.push({ display: entry.display, heardForms: [...entry.heardForms] });
      return;
    }
    const target = out[first]!;
    for (const form of entry.heardForms) {
      if (!target.heardForms.some((f) => formIdentity(f) === formIdentity(form))) target.heardForms.push(form);
    }
    moved.push(-1);
  });
  return { list: out, moved };
}

export function closeEditor(state: EditorState): EditorState {
  const committed = state.editing === null ? state : addForms(state, state.editing, state.field);
  return { ...committed, list: tidy(committed.list).list, editing: null, field: '' };
}

// Choosing a chip: the edited one closes the editor, another becomes the edited one after the
// field's text went to the entry being edited (or to the chosen one when none was).
export function selectEntry(state: EditorState, chosen: number): EditorState {
  if (chosen === state.editing) return closeEditor(state);
  const committed = addForms(state, state.editing ?? chosen, state.field);
  const { list, moved } = tidy(committed.list, chosen);
  const next = moved[chosen] ?? -1;
  return { ...committed, list, editing: next === -1 ? null : next, field: '' };
}

export function addEntry(state: EditorState): EditorState {
  const base = state.editing === null ? state : closeEditor(state);
  return { ...base, list: [...base.list, { display: '', heardForms: [] }], editing: base.list.length, field: '' };
}

export function deleteEntry(state: EditorState, index: number): EditorState {
  return { list: state.list.filter((_, i) => i !== index), editing: null, field: '', refusal: null };
}

// Forms that end in punctuation lose it from the text too when they are replaced.
export const endsInPunctuation = (form: string): boolean => /[.,;:!?…]$/.test(form.trim());

export type Capabilities = Readonly<Record<string, CapabilityState>> | null;
export type DictionaryMode = 'off' | 'exact' | 'wide';

export function dictionaryMode(enabled: boolean, biasing: boolean): DictionaryMode {
  if (!enabled) return 'off';
  return biasing ? 'wide' : 'exact';
}

export const hintsImpossible = (caps: Capabilities): boolean => caps?.term_hints === 'unsupported';

// The model takes hints, but not while decoding greedily, and the current settings decode so.
export function hintsImpossibleInMode(caps: Capabilities, decodeSpeed: number): boolean {
  if (!caps || caps.term_hints === 'unsupported') return false;
  const greedy = decodeSpeed === 0 || caps.decode_speed === 'unsupported';
  return greedy && caps.term_hints_greedy === 'unsupported';
}

// The display and forms that the coverage check found the model cannot take, display first,
// without repeats; only an answer for the current model path counts.
export function uncovered(entry: SttTermEntry, coverage: ReadonlyMap<string, boolean> | null): string[] {
  if (!coverage) return [];
  const out: string[] = [];
  for (const text of [entry.display, ...entry.heardForms]) {
    const t = text.trim();
    if (t !== '' && coverage.get(t) === false && !out.includes(t)) out.push(t);
  }
  return out;
}

// The answer of the coverage command: form text to whether the model took it as a hint.
export function readCoverage(value: unknown): Map<string, boolean> {
  const out = new Map<string, boolean>();
  const forms = value !== null && typeof value === 'object' ? (value as { forms?: unknown }).forms : null;
  if (!Array.isArray(forms)) return out;
  for (const row of forms) {
    if (row === null || typeof row !== 'object') continue;
    const r = row as { form?: unknown; inserted?: unknown };
    if (typeof r.form === 'string' && typeof r.inserted === 'boolean') out.set(r.form.trim(), r.inserted);
  }
  return out;
}
