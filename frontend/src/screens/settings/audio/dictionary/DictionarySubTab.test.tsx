import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { subTabHarness } from '../../../../test/audioSubTab';
import { DictionarySubTab } from './DictionarySubTab';

const { native, mount, advance, updates, working } = subTabHarness(DictionarySubTab);

const WIDE = { sttTermDictionaryEnabled: true, sttHotwordsBiasingEnabled: true, sttDecodeSpeed: 2 };
const HINTS = { term_hints: 'supported', decode_speed: 'supported' } as const;
const field = () => screen.getByTestId('audio-dictionary-heard') as HTMLInputElement;
const type = async (input: HTMLInputElement, text: string) => {
  await act(async () => {
    fireEvent.change(input, { target: { value: text } });
  });
};
const key = async (input: HTMLElement, name: string, repeat = false) => {
  await act(async () => {
    fireEvent.keyDown(input, { key: name, repeat });
  });
};
const click = async (testId: string) => {
  await act(async () => {
    screen.getByTestId(testId).click();
  });
};
const stored = () => working().sttTermEntries;

describe('term dictionary sub-tab', () => {
  it('edits an entry through its fields: ";", Enter, blur and Backspace', async () => {
    await mount({ settings: { ...WIDE, sttTermEntries: [] } });
    await click('audio-dictionary-add');
    expect(screen.getByTestId('audio-dictionary-chip-0').className).toContain('kt-term-chip-incomplete');
    expect(stored()).toEqual([]);
    await type(screen.getByTestId('audio-dictionary-display') as HTMLInputElement, 'ClickHouse');
    await type(field(), 'кликхаус;клик хаус;');
    expect(field().value).toBe('');
    expect(stored()).toEqual([{ display: 'ClickHouse', heardForms: ['кликхаус', 'клик хаус'] }]);
    await type(field(), 'клик-хаус');
    await key(field(), 'Enter');
    expect(stored()[0]!.heardForms).toEqual(['кликхаус', 'клик хаус', 'клик-хаус']);
    await key(field(), 'Backspace', true);
    expect(stored()[0]!.heardForms).toHaveLength(3);
    await key(field(), 'Backspace');
    expect(stored()[0]!.heardForms).toEqual(['кликхаус', 'клик хаус']);
    await type(field(), 'кликхауз');
    await act(async () => {
      fireEvent.blur(field());
    });
    expect(stored()[0]!.heardForms).toEqual(['кликхаус', 'клик хаус', 'кликхауз']);
    await key(field(), 'Escape');
    expect(screen.queryByTestId('audio-dictionary-editor')).toBeNull();
    expect(screen.getByTestId('audio-dictionary-chip-0').textContent).toBe('ClickHouse3');
  });

  it('refuses a form of another term with the conflict text', async () => {
    await mount({ settings: { ...WIDE, sttTermEntries: [{ display: 'Kafka', heardForms: ['кафка'] }, { display: 'Cafe', heardForms: ['кафе'] }] } });
    await click('audio-dictionary-chip-1');
    await type(field(), 'Кафка ; кафэ;');
    expect(screen.getByTestId('audio-dictionary-refusal').textContent).toBe('The variant "Кафка" already belongs to the term "Kafka" — it was not added.');
    expect(stored()[1]!.heardForms).toEqual(['кафе', 'кафэ']);
    await type(field(), 'каффе;');
    expect(screen.queryByTestId('audio-dictionary-refusal')).toBeNull();
  });

  it('merges two entries of one spelling on close, keeping the first place', async () => {
    await mount({ settings: { ...WIDE, sttTermEntries: [{ display: 'Go', heardForms: ['гоу'] }, { display: 'Rust', heardForms: ['раст'] }] } });
    await click('audio-dictionary-add');
    await type(screen.getByTestId('audio-dictionary-display') as HTMLInputElement, 'Go ');
    expect(screen.getByText('This term already exists — the variants will merge into one entry.')).toBeTruthy();
    await type(field(), 'го;');
    await click('audio-dictionary-done');
    expect(stored()).toEqual([
      { display: 'Go', heardForms: ['гоу', 'го'] },
      { display: 'Rust', heardForms: ['раст'] },
    ]);
    expect(screen.queryByTestId('audio-dictionary-chip-2')).toBeNull();
  });

  it('drops an entry without forms when closed elsewhere, and never stores it', async () => {
    await mount({ settings: { ...WIDE, sttTermEntries: [{ display: 'Go', heardForms: ['гоу'] }] } });
    await click('audio-dictionary-add');
    expect(screen.getByText(/A term with no variants is not saved yet/, { selector: 'p' })).toBeTruthy();
    await act(async () => {
      fireEvent.pointerDown(document.body);
    });
    expect(screen.queryByTestId('audio-dictionary-chip-1')).toBeNull();
    expect(updates).toEqual([]);
  });

  it('offers no wide mode where greedy decoding takes no hints, and shows a stored wide mode as exact', async () => {
    await mount({ settings: { ...WIDE, sttDecodeSpeed: 0 }, activeModel: { path: '/m/x', capabilities: { ...HINTS, term_hints_greedy: 'unsupported' } } });
    const mode = screen.getByTestId('audio-dictionary-mode') as HTMLSelectElement;
    expect(mode.value).toBe('exact');
    expect((mode.querySelector('option[value="wide"]') as HTMLOptionElement).disabled).toBe(true);
    expect(screen.getByText('Hints have no effect in this mode for this model.')).toBeTruthy();
    expect(working().sttHotwordsBiasingEnabled).toBe(true);
    await act(async () => {
      fireEvent.change(mode, { target: { value: 'off' } });
    });
    expect(updates).toEqual([{ sttTermDictionaryEnabled: false, sttHotwordsBiasingEnabled: false }]);
    expect(screen.queryByTestId('audio-dictionary-area')).toBeNull();
  });

  it('checks coverage 700 ms after the last change and ignores an answer made for another model', async () => {
    const answers: ((value: unknown) => void)[] = [];
    native().commands.set('check_stt_term_coverage_cmd', () => new Promise((resolve) => answers.push(resolve)));
    const entries = [{ display: 'Kafka', heardForms: ['кафка', 'кавка'] }];
    const { rerender } = await mount({ settings: { ...WIDE, sttTermEntries: entries }, activeModel: { path: '/m/a', capabilities: HINTS } });
    await advance(699);
    expect(native().invoked('check_stt_term_coverage_cmd')).toHaveLength(0);
    await advance(1);
    expect(native().invoked('check_stt_term_coverage_cmd')).toHaveLength(1);
    // The model changes before the first answer comes: that answer is void.
    await rerender({ path: '/m/b' });
    await act(async () => {
      answers[0]!({ supported: true, forms: [{ form: 'кавка', inserted: false }] });
      await vi.advanceTimersByTimeAsync(1);
    });
    await click('audio-dictionary-chip-0');
    expect(screen.queryByTestId('audio-dictionary-uncovered')).toBeNull();
    await advance(700);
    expect(native().invoked('check_stt_term_coverage_cmd')).toHaveLength(2);
    await act(async () => {
      answers[1]!({ supported: true, forms: [{ form: 'Kafka', inserted: true }, { form: 'кафка', inserted: true }, { form: 'кавка', inserted: false }] });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.getByTestId('audio-dictionary-uncovered').textContent).toBe("Won't work with this model: кавка.");
    expect(screen.getByTestId('audio-dictionary-form-1').getAttribute('title')).toBe("Won't work with this model");
    // Typing forms quickly: one check, 700 ms after the last change.
    await type(field(), 'кафкa;');
    await advance(400);
    await type(field(), 'каффка;');
    await advance(699);
    expect(native().invoked('check_stt_term_coverage_cmd')).toHaveLength(2);
    await advance(1);
    expect(native().invoked('check_stt_term_coverage_cmd')).toHaveLength(3);
  });

  it('asks no coverage for a model that takes no hints, and says so', async () => {
    native().commands.set('check_stt_term_coverage_cmd', () => ({ forms: [] }));
    await mount({ settings: { ...WIDE, sttTermEntries: [{ display: 'Go', heardForms: ['гоу'] }] }, activeModel: { path: '/m/a', capabilities: { term_hints: 'unsupported' } } });
    await advance(2000);
    expect(native().invoked('check_stt_term_coverage_cmd')).toHaveLength(0);
    expect(screen.getByTestId('audio-dictionary-incompatible')).toBeTruthy();
    expect((screen.getByTestId('audio-dictionary-mode') as HTMLSelectElement).value).toBe('exact');
  });
});
