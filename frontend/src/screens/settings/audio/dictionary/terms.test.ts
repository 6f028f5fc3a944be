// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { SttTermEntry } from '../../../../lib/settings';
import {
  addEntry,
  addForms,
  closeEditor,
  commitField,
  EMPTY_EDITOR,
  hintsImpossibleInMode,
  readCoverage,
  removeLastForm,
  selectEntry,
  storedEntries,
  typeField,
  uncovered,
  type EditorState,
} from './terms';

const e = (display: string, ...heardForms: string[]): SttTermEntry => ({ display, heardForms });
const editing = (index: number | null, ...list: SttTermEntry[]): EditorState => ({ ...EMPTY_EDITOR, list, editing: index });

describe('adding forms', () => {
  it.each<[string, EditorState, string, SttTermEntry[], string | null]>([
    ['splits at ";" and trims', editing(0, e('ClickHouse')), ' кликхаус ; клик хаус;', [e('ClickHouse', 'кликхаус', 'клик хаус')], null],
    ['skips a form the entry has in another case or with blanks', editing(0, e('ClickHouse', 'кликхаус')), '  КликХаус ', [e('ClickHouse', 'кликхаус')], null],
    ['skips a repeat inside one text', editing(0, e('Go')), 'гоу;ГОУ', [e('Go', 'гоу')], null],
    ['refuses a form another entry owns', editing(1, e('Kafka', 'кафка'), e('Cafe')), 'Кафка', [e('Kafka', 'кафка'), e('Cafe')], 'Кафка→Kafka'],
    [
      'adds the accepted forms and shows the last refusal',
      editing(2, e('Kafka', 'кафка'), e('Rust', 'раст'), e('New')),
      'кафка; нью; раст',
      [e('Kafka', 'кафка'), e('Rust', 'раст'), e('New', 'нью')],
      'раст→Rust',
    ],
  ])('%s', (_, state, text, list, refusal) => {
    const next = addForms(state, state.editing!, text);
    expect(next.list).toEqual(list);
    expect(next.refusal ? `${next.refusal.form}→${next.refusal.term}` : null).toBe(refusal);
  });

  it('clears the refusal with a text that only adds, keeps it with a text that changes nothing', () => {
    const refused = addForms(editing(1, e('Kafka', 'кафка'), e('Cafe')), 1, 'кафка');
    expect(addForms(refused, 1, '').refusal).not.toBeNull();
    expect(addForms(refused, 1, 'кафе').refusal).toBeNull();
  });
});

describe('the heard-form field', () => {
  it('adds both forms when the second ";" is typed and leaves the field empty', () => {
    let state = typeField(editing(0, e('Nginx')), 'энджинкс');
    expect(state.list[0]!.heardForms).toEqual([]);
    state = typeField(state, 'энджинкс;');
    state = typeField(state, 'энджинкс;нджинкс');
    expect(state.field).toBe('нджинкс');
    // The field holds only what follows the last ";": typing goes on from there.
    state = typeField(state, 'нджинкс;');
    expect(state.list[0]!.heardForms).toEqual(['энджинкс', 'нджинкс']);
    expect(state.field).toBe('');
  });

  it('adds the text on Enter or blur, and removes the last form on Backspace only when empty', () => {
    const typed = { ...editing(0, e('Vue', 'вью')), field: 'вуе' };
    expect(commitField(typed)).toMatchObject({ list: [e('Vue', 'вью', 'вуе')], field: '' });
    expect(removeLastForm(typed)).toBe(typed);
    expect(removeLastForm({ ...typed, field: '' }).list).toEqual([e('Vue')]);
  });
});

describe('closing, selecting and adding', () => {
  it('merges entries of one spelling into the first on close, dropping empty ones', () => {
    const state = { ...editing(2, e('Kafka', 'кафка'), e('', ''), e(' Kafka ', 'КАФКА', 'кавка'), e('Rust', 'раст'), e('')), field: 'каффка' };
    state.list[1] = e('');
    const next = closeEditor(state);
    expect(next).toEqual({ list: [e('Kafka', 'кафка', 'кавка', 'каффка'), e('Rust', 'раст')], editing: null, field: '', refusal: null });
  });

  it('selecting another entry puts the field into the edited one and keeps the chosen entry selected', () => {
    const state = { ...editing(1, e('Rust', 'раст'), e('Go'), e('')), field: 'гоу' };
    // The chosen empty entry stays although empty; Go gets its form.
    expect(selectEntry(state, 2)).toMatchObject({ list: [e('Rust', 'раст'), e('Go', 'гоу'), e('')], editing: 2, field: '' });
    // Choosing the edited entry again closes the editor.
    expect(selectEntry(state, 1)).toMatchObject({ editing: null, list: [e('Rust', 'раст'), e('Go', 'гоу')] });
  });

  it('selects by the chosen entry after the clean-up moved it, and none when it merged away', () => {
    const state = editing(1, e('Go', 'гоу'), e(''), e('Rust', 'раст'), e('Go', 'го'));
    expect(selectEntry(state, 2)).toMatchObject({ list: [e('Go', 'гоу', 'го'), e('Rust', 'раст')], editing: 1 });
    expect(selectEntry(editing(null, e('Go', 'гоу'), e('Go', 'го')), 1)).toMatchObject({ list: [e('Go', 'гоу', 'го')], editing: null });
  });

  it('adding an entry closes the one edited first and selects the new one', () => {
    const next = addEntry({ ...editing(0, e('Go')), field: 'гоу' });
    expect(next).toMatchObject({ list: [e('Go', 'гоу'), e('')], editing: 1 });
  });

  it('stores only complete entries, trimmed', () => {
    expect(storedEntries([e(' Go ', ' гоу ', ' '), e('', 'x'), e('Rust'), e('Vue', '')])).toEqual([e('Go', 'гоу')]);
  });
});

describe('hints and coverage', () => {
  it.each([
    [null, 0, false],
    [{ term_hints: 'supported', term_hints_greedy: 'unsupported' }, 0, true],
    [{ term_hints: 'supported', term_hints_greedy: 'unsupported' }, 2, false],
    [{ term_hints: 'supported', term_hints_greedy: 'unsupported', decode_speed: 'unsupported' }, 2, true],
    [{ term_hints: 'unsupported', term_hints_greedy: 'unsupported' }, 0, false],
  ] as const)('under %j at speed %d hints are impossible in the mode: %s', (caps, speed, expected) => {
    expect(hintsImpossibleInMode(caps, speed)).toBe(expected);
  });

  it('names the display first and each uncovered text once', () => {
    const coverage = readCoverage({ supported: true, forms: [{ form: 'Kafka', inserted: false }, { form: 'кафка', inserted: true }, { form: 'кавка', inserted: false }, { form: 7 }] });
    expect(uncovered(e('Kafka', 'кавка', 'кафка', 'кавка '), coverage)).toEqual(['Kafka', 'кавка']);
    expect(uncovered(e('Kafka', 'кавка'), null)).toEqual([]);
  });
});
