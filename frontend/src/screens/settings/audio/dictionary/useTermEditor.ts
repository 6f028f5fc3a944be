// The dictionary sub-tab's state: the working list with its editor, stored into the settings
// after every change, and the coverage of the stored forms on the active model.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Settings, SttTermEntry } from '../../../../lib/settings';
import { check_stt_term_coverage_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { logger } from '../../../../shell/logger';
import type { UpdateSettings } from '../../frame';
import { EMPTY_EDITOR, hintsImpossible, readCoverage, storedEntries, type Capabilities, type EditorState } from './terms';

export const COVERAGE_DELAY_MS = 700;

const copy = (entries: readonly SttTermEntry[]): SttTermEntry[] => entries.map((e) => ({ display: e.display, heardForms: [...e.heardForms] }));

export function useTermEditor(entries: readonly SttTermEntry[], updateSettings: UpdateSettings) {
  const storedText = JSON.stringify(entries);
  const [state, setState] = useState<EditorState>(() => ({ ...EMPTY_EDITOR, list: copy(entries) }));
  const current = useRef(state);
  current.current = state;
  // What the sub-tab itself stored last: its echo through the settings must not reset the
  // working list, which may hold entries that are not complete yet.
  const ownText = useRef(storedText);

  useEffect(() => {
    if (storedText === ownText.current) return;
    ownText.current = storedText;
    const next = { ...current.current, list: copy(entries), editing: null, field: '', refusal: null };
    current.current = next;
    setState(next);
    // `entries` changes with `storedText`; the text is the comparison.
  }, [storedText]);

  const apply = useCallback(
    (step: (state: EditorState) => EditorState) => {
      const next = step(current.current);
      if (next === current.current) return;
      current.current = next;
      setState(next);
      const stored = storedEntries(next.list);
      const text = JSON.stringify(stored);
      if (text === ownText.current) return;
      ownText.current = text;
      updateSettings({ sttTermEntries: stored });
    },
    [updateSettings],
  );

  // Only the field's text changes: nothing to store.
  const setField = useCallback((field: string) => {
    const next = { ...current.current, field };
    current.current = next;
    setState(next);
  }, []);

  return { state, apply, setField };
}

export interface CoverageState {
  // The model path the answer was made for, and the answer.
  path: string;
  forms: Map<string, boolean>;
}

// Asks which stored forms the active model takes as hints, 700 ms after the stored list or the
// active model last changed; a newer run voids an older answer, and an answer counts only for
// the model path it was made for.
export function useCoverage(settings: Settings, caps: Capabilities, modelPath: string): Map<string, boolean> | null {
  const [coverage, setCoverage] = useState<CoverageState | null>(null);
  const run = useRef(0);
  const wanted = settings.sttTermDictionaryEnabled && settings.sttHotwordsBiasingEnabled && caps !== null && !hintsImpossible(caps);
  const storedText = JSON.stringify(settings.sttTermEntries);
  useEffect(() => {
    const id = ++run.current;
    if (!wanted) return undefined;
    const timer = setTimeout(() => {
      check_stt_term_coverage_cmd().then(
        (answer) => {
          if (id === run.current) setCoverage({ path: modelPath, forms: readCoverage(answer) });
        },
        (e: unknown) => {
          if (id !== run.current) return;
          logger.warn(`[terms] coverage check failed: ${errorText(e)}`);
          setCoverage(null);
        },
      );
    }, COVERAGE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [wanted, storedText, modelPath]);
  return coverage && coverage.path === modelPath ? coverage.forms : null;
}
