// The audio tab's term dictionary: the mode, the entries as chips and the inline editor of one.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { SttTermEntry } from '../../../../lib/settings';
import { Button, Section, SettingsRow } from '../../../../ui/controls';
import type { AudioSubTabProps } from '../subTabs';
import {
  addEntry,
  closeEditor,
  commitField,
  deleteEntry,
  dictionaryMode,
  endsInPunctuation,
  formIdentity,
  hintsImpossible,
  hintsImpossibleInMode,
  isIdle,
  isIncomplete,
  ownerOf,
  removeForm,
  removeLastForm,
  selectEntry,
  setDisplay,
  typeField,
  uncovered,
  type DictionaryMode,
} from './terms';
import { useCoverage, useTermEditor } from './useTermEditor';
import './dictionary.css';

function Chip({ entry, index, edited, onChoose }: { entry: SttTermEntry; index: number; edited: boolean; onChoose: () => void }) {
  const { t } = useTranslation();
  const incomplete = isIncomplete(entry);
  const idle = isIdle(entry);
  const tone = edited ? 'accent' : idle ? 'quiet' : 'neutral';
  const title = incomplete ? t('settings.audio.stt_terms_unsaved_hint') : idle ? t('settings.audio.stt_terms_idle_hint') : entry.heardForms.join('; ');
  return (
    <button
      type="button"
      className={`kt-term-chip kt-term-chip-${tone}${incomplete ? ' kt-term-chip-incomplete' : ''}`}
      aria-pressed={edited}
      aria-label={t('settings.audio.stt_terms_edit_term', { term: entry.display })}
      title={title}
      data-testid={`audio-dictionary-chip-${index}`}
      onClick={onChoose}
    >
      <span>{entry.display.trim() || t('settings.audio.stt_terms_new_term')}</span>
      <span className="kt-term-count">{idle ? '—' : entry.heardForms.length}</span>
    </button>
  );
}

export function DictionarySubTab({ settings, updateSettings, activeModel }: AudioSubTabProps) {
  const { t } = useTranslation();
  const caps = activeModel.capabilities;
  const { state, apply, setField } = useTermEditor(settings.sttTermEntries, updateSettings);
  const coverage = useCoverage(settings, caps, activeModel.path);
  const area = useRef<HTMLDivElement>(null);
  const display = useRef<HTMLInputElement>(null);
  const heard = useRef<HTMLInputElement>(null);
  const editor = useRef<HTMLDivElement>(null);
  const [heardFocused, setHeardFocused] = useState(false);

  const impossible = hintsImpossible(caps);
  const impossibleInMode = hintsImpossibleInMode(caps, settings.sttDecodeSpeed);
  const stored = dictionaryMode(settings.sttTermDictionaryEnabled, settings.sttHotwordsBiasingEnabled);
  const mode: DictionaryMode = stored === 'wide' && (impossible || impossibleInMode) ? 'exact' : stored;
  const chooseMode = (value: DictionaryMode) => updateSettings({ sttTermDictionaryEnabled: value !== 'off', sttHotwordsBiasingEnabled: value === 'wide' });

  // A press outside the dictionary area closes the editor.
  const editing = state.editing;
  useEffect(() => {
    if (editing === null) return undefined;
    const press = (e: PointerEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) apply(closeEditor);
    };
    document.addEventListener('pointerdown', press, true);
    return () => document.removeEventListener('pointerdown', press, true);
  }, [editing, apply]);

  useEffect(() => {
    if (editing === null) return;
    editor.current?.scrollIntoView?.({ block: 'nearest' });
    display.current?.focus();
  }, [editing]);

  const entry = editing !== null ? state.list[editing] : undefined;
  const onHeardKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      apply(commitField);
    } else if (e.key === 'Backspace' && !e.repeat && state.field === '') {
      e.preventDefault();
      apply(removeLastForm);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      apply(closeEditor);
    }
  };
  const onDisplayKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      heard.current?.focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      apply(closeEditor);
    }
  };

  return (
    <div className="kt-audio-dictionary" data-testid="audio-dictionary">
      <Section title={t('settings.audio.section_terms')}>
        <SettingsRow
          label={t('settings.audio.stt_terms_mode')}
          second={t(impossibleInMode ? 'settings.audio.stt_biasing_mode_unavailable' : 'settings.audio.stt_terms_mode_sub')}
          control={
            <select className="kt-select" aria-label={t('settings.audio.stt_terms_mode')} data-testid="audio-dictionary-mode" value={mode} onChange={(e) => chooseMode(e.target.value as DictionaryMode)}>
              <option value="off">{t('settings.audio.stt_terms_mode_off')}</option>
              <option value="exact">{t('settings.audio.stt_terms_mode_exact')}</option>
              <option value="wide" disabled={impossible || impossibleInMode}>
                {t('settings.audio.stt_terms_mode_wide')}
              </option>
            </select>
          }
        />
        {impossible && <p className="kt-muted" data-testid="audio-dictionary-incompatible">{t('settings.audio.stt_biasing_incompatible_inline')}</p>}
        {settings.sttTermDictionaryEnabled && (
          <div ref={area} className="kt-terms" data-testid="audio-dictionary-area">
            <div className="kt-term-chips">
              <Button size="sm" onClick={() => apply(addEntry)} data-testid="audio-dictionary-add">
                + {t('settings.audio.stt_terms_add_entry')}
              </Button>
              {state.list.map((e, i) => (
                <Chip key={i} entry={e} index={i} edited={i === editing} onChoose={() => apply((s) => selectEntry(s, i))} />
              ))}
            </div>
            {state.refusal && (
              <p className="kt-field-error" role="alert" data-testid="audio-dictionary-refusal">
                {t('settings.audio.stt_terms_conflict', { form: state.refusal.form, term: state.refusal.term })}
              </p>
            )}
            {state.list.some(isIncomplete) && <p className="kt-muted">{t('settings.audio.stt_terms_unsaved_hint')}</p>}
            {entry && editing !== null && (
              <div ref={editor} className="kt-term-editor" data-testid="audio-dictionary-editor">
                <div className="kt-term-fields">
                  <label className="kt-field">
                    <span>{t('settings.audio.stt_terms_display')}</span>
                    <input
                      ref={display}
                      className="kt-input"
                      placeholder={t('settings.audio.stt_terms_display_placeholder')}
                      data-testid="audio-dictionary-display"
                      value={entry.display}
                      onChange={(e) => apply((s) => setDisplay(s, editing, e.target.value))}
                      onKeyDown={onDisplayKey}
                    />
                  </label>
                  <label className="kt-field" title={t('settings.audio.stt_terms_heard_sub')}>
                    <span>{t('settings.audio.stt_terms_heard')}</span>
                    <input
                      ref={heard}
                      className="kt-input"
                      placeholder={t('settings.audio.stt_terms_heard_placeholder')}
                      data-testid="audio-dictionary-heard"
                      value={state.field}
                      onChange={(e) => {
                        const text = e.target.value;
                        if (text.includes(';')) apply((s) => typeField(s, text));
                        else setField(text);
                      }}
                      onKeyDown={onHeardKey}
                      onFocus={() => setHeardFocused(true)}
                      onBlur={() => {
                        setHeardFocused(false);
                        apply(commitField);
                      }}
                    />
                  </label>
                  <Button variant="ghost" size="sm" data-testid="audio-dictionary-remove" onClick={() => apply((s) => deleteEntry(s, editing))}>
                    {t('settings.audio.stt_terms_remove_entry')}
                  </Button>
                </div>
                {heardFocused && <p className="kt-muted">{t('settings.audio.stt_terms_heard_hint')}</p>}
                <div className="kt-term-forms">
                  {entry.heardForms.map((form, j) => {
                    const owner = ownerOf(state.list, form);
                    const conflict = owner !== -1 && owner !== editing;
                    const notCovered = coverage?.get(form.trim()) === false;
                    return (
                      <span key={`${j}:${form}`} className={`kt-term-form${conflict ? ' kt-term-form-conflict' : ''}`} title={notCovered ? t('settings.audio.stt_terms_form_uncovered') : undefined} data-testid={`audio-dictionary-form-${j}`}>
                        {form}
                        <button type="button" aria-label={t('settings.audio.stt_terms_remove_form', { form })} onClick={() => apply((s) => removeForm(s, editing, j))}>
                          ×
                        </button>
                      </span>
                    );
                  })}
                </div>
                <Button size="sm" variant="primary" onClick={() => apply(closeEditor)} data-testid="audio-dictionary-done">
                  {t('settings.audio.stt_terms_done')}
                </Button>
                <EditorHints entry={entry} index={editing} list={state.list} coverage={coverage} />
              </div>
            )}
            <p className="kt-muted kt-term-warning">{t('settings.audio.stt_terms_warning')}</p>
          </div>
        )}
      </Section>
    </div>
  );
}

function EditorHints({ entry, index, list, coverage }: { entry: SttTermEntry; index: number; list: readonly SttTermEntry[]; coverage: ReadonlyMap<string, boolean> | null }) {
  const { t } = useTranslation();
  const punctuated = entry.heardForms.filter(endsInPunctuation);
  const missing = uncovered(entry, coverage);
  const display = entry.display.trim();
  const taken = display !== '' && list.some((e, i) => i !== index && e.display.trim() === display);
  const identity = entry.heardForms.length === 1 && formIdentity(entry.heardForms[0]!) === formIdentity(entry.display);
  return (
    <div className="kt-term-hints" data-testid="audio-dictionary-hints">
      {punctuated.length > 0 && <p>{t('settings.audio.stt_terms_punctuation_hint', { forms: punctuated.join(', ') })}</p>}
      {missing.length > 0 && <p data-testid="audio-dictionary-uncovered">{t('settings.audio.stt_terms_uncovered', { forms: missing.join('; ') })}</p>}
      {taken && <p>{t('settings.audio.stt_terms_display_taken')}</p>}
      {identity && <p>{t('settings.audio.stt_terms_identity_hint')}</p>}
    </div>
  );
}
