// One history entry in full: its audio, its recognitions and scenario runs, their differences,
// diagnostics, and the actions on it. Everything is done by the application's history owner;
// the view shows what it reports and re-reads the entry on every "history-changed" for it.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { localizeError, localizeErrorByCode } from '../../../../lib/errors';
import type { ProviderRecord } from '../../../../lib/settings';
import { history_cancel_job, history_copy, history_delete, history_run_scenario } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { Button, EmptyState, InfoTip } from '../../../../ui/controls';
import type { FlushSave } from '../../frame';
import { ConfirmDialog } from '../ConfirmDialog';
import { StatusMark } from '../Diary';
import { dateText, dayHeader, durationText, runTone, sizeText, timeText } from '../format';
import { appLabel } from '../records';
import { CompareView, diffSummary, Unified } from './Compare';
import { diffWords } from './diff';
import { changeMarks, doubtMarks, letterOf, modelName, type TextPiece } from './marks';
import {
  audioReadable,
  comparable,
  defaultsRecognition,
  letterFor,
  presets,
  recognitionLabel,
  recognitionMeta,
  retryOverride,
  runMeta,
  runProviderText,
  runsOf,
  secondsText,
  shownRecognition,
  switchedOff,
  usable,
  type Entry,
  type EntryAnswer,
  type Recognition,
  type Run,
} from './model';
import { Player } from './Player';
import { ApplyPopover, DefaultsDialog, RetranscribePopover, useDismiss } from './Popovers';
import { useClip, useEntry, useModelLists, type ModelLists } from './useEntry';

export type EntryNotice = 'deleted_elsewhere';

export interface EntryViewProps {
  entryId: string;
  providers: ProviderRecord[];
  // The ids the application gives the user's own model files ("custom-" and the file's name).
  customModelIds: string[];
  onClose: (notice: EntryNotice | null) => void;
  flushSave: FlushSave;
}

type Open = 'apply' | 'retx' | 'menu' | null;
type Dialog = 'diag' | 'delete' | 'defaults' | null;

function Pieces({ pieces }: { pieces: TextPiece[] }) {
  return (
    <p className="kt-hist-words" data-testid="history-text">
      {pieces.map((p, i) => (p.mark ? <mark key={i} className={`kt-hist-mark-${p.mark}`}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </p>
  );
}

function EntryMenu({ label, onClose, children }: { label: string; onClose: () => void; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, onClose);
  return (
    <div ref={box} className="kt-hist-menu" role="menu" aria-label={label} data-testid="history-menu">
      {children}
    </div>
  );
}

function whenText(ms: number, locale: string, t: (k: string) => string): string {
  const header = dayHeader(ms, Date.now(), locale);
  const day = header.kind === 'date' ? dateText(ms, locale) : t(`settings.history.diary.${header.kind}`).toLowerCase();
  return `${day}, ${timeText(ms, locale)}`;
}

export function EntryView(props: EntryViewProps) {
  const { t } = useTranslation();
  const { answer, error, retry } = useEntry(props.entryId, () => props.onClose('deleted_elsewhere'));
  const { lists, reload } = useModelLists(props.customModelIds);
  if (!answer) {
    return (
      <div className="kt-hist-entry" data-testid="history-entry">
        <Button variant="ghost" onClick={() => props.onClose(null)} data-testid="history-back">
          ← {t('settings.history.back')}
        </Button>
        {error ? (
          <EmptyState
            title={t('settings.history.diary.load_failed')}
            description={localizeError(error, t)}
            action={<Button onClick={retry}>{t('settings.history.diary.retry')}</Button>}
          />
        ) : (
          <span className="kt-spinner" aria-hidden="true" />
        )}
      </div>
    );
  }
  return <LoadedEntry {...props} answer={answer} lists={lists} reloadModels={reload} />;
}

function LoadedEntry({ answer, lists, reloadModels, providers, onClose, flushSave }: EntryViewProps & { answer: EntryAnswer; lists: ModelLists; reloadModels: () => void }) {
  const { t, i18n } = useTranslation();
  const locale = i18n.language;
  const { entry } = answer;
  const [pickedId, setPickedId] = useState<string | null>(null);
  const [runId, setRunId] = useState<string | null>(null);
  const [open, setOpen] = useState<Open>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [defaultsFor, setDefaultsFor] = useState<string | null>(null);
  const [applyPreset, setApplyPreset] = useState<{ recognitionId: string | null; scenarioId: string | null }>({ recognitionId: null, scenarioId: null });
  const [comparing, setComparing] = useState(false);
  const [tab, setTab] = useState<'result' | 'stt' | 'text' | 'changes'>('result');
  const [showParams, setShowParams] = useState(false);
  const [alert, setAlert] = useState<string | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const [variant, setVariant] = useState('captured');
  const [deleting, setDeleting] = useState<{ busy: boolean; error: string | null }>({ busy: false, error: null });
  const [now, setNow] = useState(Date.now());

  const readable = audioReadable(entry);
  const clip = useClip(entry.id, variant, readable);
  const openRun = entry.runs.find((r) => r.id === runId) ?? null;
  const shown = shownRecognition(answer, openRun, pickedId);
  const jobRows = new Set(answer.jobs.map((j) => j.rowId));
  const retxRunning = entry.recognitions.find((r) => r.status === 'running' && jobRows.has(r.id)) ?? null;
  const busy = answer.jobs.length > 0;
  const busyText = retxRunning ? t('settings.history.retx.busy') : t('settings.history.apply.busy');
  const names = lists.names;
  const failedRuns = entry.runs.filter((r) => r.status === 'failed');
  const providerNames = Object.fromEntries(providers.map((p) => [p.id, p.name]));

  useEffect(() => {
    if (!retxRunning) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [retxRunning?.id]);

  const copy = (target: unknown, key: string) => {
    history_copy(entry.id, target).then(
      () => {
        setAlert(null);
        setCopied(key);
        setTimeout(() => setCopied((c) => (c === key ? null : c)), 1500);
      },
      (e: unknown) => setAlert(localizeError(errorText(e), t)),
    );
  };

  const openApply = (recognitionId: string | null, scenarioId: string | null) => {
    setApplyPreset({ recognitionId, scenarioId });
    setOpen('apply');
  };

  const pickRecognition = (id: string) => {
    setComparing(false);
    if (openRun) {
      const same = entry.runs.filter((r) => r.recognitionId === id && r.scenario.id === openRun.scenario.id).sort((a, b) => b.startedAtMs - a.startedAtMs)[0];
      setPickedId(id);
      setRunId(same ? same.id : null);
      setMissing(same ? null : { recognitionId: id, scenarioId: openRun.scenario.id, title: openRun.scenario.title });
    } else {
      setPickedId(id);
      setMissing(null);
    }
  };
  const [missing, setMissing] = useState<{ recognitionId: string; scenarioId: string; title: string } | null>(null);

  const app = appLabel(entry.app) ?? t('settings.history.diary.unknown_app');
  const when = whenText(entry.startedAtMs, locale, t);
  const all = presets(entry);
  const toggle = (which: Open) => setOpen((o) => (o === which ? null : which));

  const deleteParts = [
    readable ? t('settings.history.entry.delete_audio') : null,
    entry.stored.text ? t('settings.history.entry.recognitions_count', { count: entry.recognitions.length }) : null,
    entry.stored.text && entry.runs.length > 0 ? t('settings.history.entry.runs_count', { count: entry.runs.length }) : null,
  ].filter(Boolean);

  const confirmDelete = () => {
    setDeleting({ busy: true, error: null });
    history_delete(entry.id).then(
      () => onClose(null),
      (e: unknown) => setDeleting({ busy: false, error: localizeError(errorText(e), t) }),
    );
  };

  const shownIsUsable = shown !== null && usable(shown);
  const shownRuns = shown ? runsOf(entry, shown.id) : [];
  const recognitionStatusLine = (r: Recognition) => [secondsText(r.metrics.sttMs, 2, t, locale), r.lowConfidence.length > 0 ? t('settings.history.entry.doubt_count', { count: r.lowConfidence.length }) : null, t(r.origin === 'live' ? 'settings.history.entry.rec_live' : 'settings.history.entry.origin_history')].filter(Boolean).join(' · ');

  return (
    <div className="kt-hist-entry" data-testid="history-entry" data-entry-id={entry.id}>
      <header className="kt-hist-entry-head">
        <Button variant="ghost" onClick={() => onClose(null)} data-testid="history-back">
          ← {t('settings.history.back')}
        </Button>
        <div className="kt-hist-entry-title">
          <h2>{app}</h2>
          <span className="kt-muted">
            {when} · {durationText(entry.durationMs)}
          </span>
        </div>
        <div className="kt-hist-entry-actions">
          <span title={busy ? busyText : undefined}>
            <Button variant="primary" disabled={busy} data-popover-anchor onClick={() => (open === 'apply' ? setOpen(null) : openApply(null, null))} data-testid="history-apply-open">
              {t('settings.history.entry.apply')}
            </Button>
          </span>
          <Button aria-haspopup="menu" aria-expanded={open === 'menu'} data-popover-anchor onClick={() => toggle('menu')} data-testid="history-more">
            {t('settings.history.entry.more')}
          </Button>
          {open === 'menu' && (
            <EntryMenu label={t('settings.history.entry.menu_label')} onClose={() => setOpen(null)}>
              <button
                type="button"
                role="menuitem"
                disabled={!shown?.text}
                onClick={() => {
                  setOpen(null);
                  if (shown) copy({ kind: 'recognition', id: shown.id }, 'menu');
                }}
              >
                {t('settings.history.entry.menu_copy')}
              </button>
              <button type="button" role="menuitem" onClick={() => (setOpen(null), setDialog('diag'))} data-testid="history-menu-diag">
                {t('settings.history.entry.menu_diag')}
              </button>
              <button type="button" role="menuitem" onClick={() => (setOpen(null), setDialog('delete'))} data-testid="history-menu-delete">
                {t('settings.history.entry.menu_delete')}
              </button>
            </EntryMenu>
          )}
          {open === 'apply' && <ApplyPopover entry={entry} lists={lists} providers={providers} preset={applyPreset} onClose={() => setOpen(null)} onStarted={(id) => (setRunId(id), setComparing(false), setTab('text'))} />}
        </div>
      </header>

      <section className="kt-section" data-testid="history-audio">
        <h3>{t('settings.history.entry.section_audio')}</h3>
        {readable && entry.audio && (
          <div className="kt-hist-counts">
            {t('settings.history.entry.audio_format', { size: sizeText(entry.audio.bytes, locale) })}
            <InfoTip>{t('settings.history.entry.audio_info')}</InfoTip>
          </div>
        )}
        <div className="kt-hist-audio-row">
          <Player clip={clip} stored={entry.stored.audio} missing={entry.audio?.missing === true || (entry.stored.audio && entry.audio === null)} hasPolicy={entry.capture.policy !== null} variant={variant} onVariant={setVariant} />
          <span title={busy ? busyText : !entry.stored.audio ? t('settings.history.entry.audio_not_stored') : !readable ? t('settings.history.entry.audio_missing') : undefined}>
            <Button disabled={!readable || busy || entry.recognitions.length === 0} data-popover-anchor onClick={() => toggle('retx')} data-testid="history-retranscribe">
              {t('settings.history.entry.retranscribe')}
            </Button>
          </span>
          {open === 'retx' && <RetranscribePopover entry={entry} shown={shown} lists={lists} reloadModels={reloadModels} onClose={() => setOpen(null)} onStarted={(id) => (setPickedId(id), setRunId(null))} />}
        </div>
      </section>

      <section className="kt-section" data-testid="history-transcript">
        <h3>{t('settings.history.entry.section_transcript')}</h3>
        <div className="kt-hist-counts" data-testid="history-counts">
          <span>
            {entry.stored.text
              ? [t('settings.history.entry.recognitions_count', { count: entry.recognitions.length }), entry.runs.length > 0 ? t('settings.history.entry.runs_count', { count: entry.runs.length }) : null].filter(Boolean).join(' · ')
              : t('settings.history.entry.transcript_not_saved')}
          </span>
          {failedRuns.length > 0 && (
            <Button size="sm" variant="ghost" title={t('settings.history.entry.fails_title')} onClick={() => (setComparing(false), setRunId([...failedRuns].sort((a, b) => b.startedAtMs - a.startedAtMs)[0]!.id))}>
              {t('settings.history.entry.fails_count', { count: failedRuns.length })}
            </Button>
          )}
        </div>
        {alert && (
          <div className="kt-hist-alert" role="alert" data-testid="history-copy-alert">
            {alert}
          </div>
        )}
        {entry.selection && (
          <p className="kt-hist-selection">
            <strong>{t('settings.history.entry.selection')}</strong>{' '}
            {entry.selection.text !== null ? entry.selection.text : t('settings.history.entry.selection_not_saved', { count: entry.selection.chars })}
          </p>
        )}
        {retxRunning && (
          <div className="kt-hist-notice" role="status" data-testid="history-retx-running">
            <span className="kt-spinner" aria-hidden="true" />
            {t('settings.history.retx.running', {
              params: [modelName(retxRunning.params, names), ...switchedOff(retxRunning.params).map((k) => t(k))].join(' · '),
              seconds: Math.max(0, Math.round((now - retxRunning.createdAtMs) / 1000)),
              letter: letterFor(entry, retxRunning.id),
            })}
            {answer.jobs
              .filter((j) => j.rowId === retxRunning.id)
              .map((j) => (
                <Button key={j.jobId} size="sm" onClick={() => history_cancel_job(j.jobId).catch((e: unknown) => setAlert(localizeError(errorText(e), t)))}>
                  {t('settings.history.entry.run_cancel')}
                </Button>
              ))}
          </div>
        )}
        {comparing ? (
          <CompareView entry={entry} openRun={openRun} names={names} onDone={() => setComparing(false)} onApply={(id) => (setDefaultsFor(id), setDialog('defaults'))} />
        ) : (
          <>
            <div className="kt-hist-toolbar">
              {/* An entry without recognitions offers nothing to pick: the view says so below. */}
              {entry.recognitions.length > 0 && (
                <label className="kt-field">
                  <span>{t('settings.history.entry.recognition')}</span>
                  <select className="kt-select" value={shown?.id ?? ''} onChange={(e) => pickRecognition(e.target.value)} data-testid="history-recognition">
                    {entry.recognitions.map((r) => {
                      const runs = entry.runs.filter((x) => x.recognitionId === r.id);
                      const fails = runs.filter((x) => x.status === 'failed').length;
                      const state = r.status === 'ok' ? (r.lowConfidence.length > 0 ? t('settings.history.entry.doubt_count', { count: r.lowConfidence.length }) : null) : r.status === 'running' ? t('settings.history.entry.rec_running') : t(`settings.history.entry.run_status.${r.status}`, { defaultValue: r.status });
                      const runText = r.status === 'running' ? t('settings.history.entry.rec_pending') : runs.length > 0 ? t('settings.history.entry.scenarios_count', { count: runs.length }) : t('settings.history.entry.scenarios_none');
                      return (
                        <option key={r.id} value={r.id}>
                          {[recognitionLabel(entry, r, names, t, true), state, runText, fails > 0 ? t('settings.history.entry.fails_count', { count: fails }) : null, secondsText(r.metrics.sttMs, 2, t, locale)].filter(Boolean).join(' · ')}
                        </option>
                      );
                    })}
                  </select>
                </label>
              )}
              {shown && (
                <label className="kt-field">
                  <span>{t('settings.history.entry.scenario_from', { letter: letterFor(entry, shown.id) })}</span>
                  <select
                    className="kt-select"
                    value={openRun?.id ?? ''}
                    onChange={(e) => {
                      setRunId(e.target.value === '' ? null : e.target.value);
                      setMissing(null);
                      setTab(e.target.value === '' ? 'result' : 'text');
                    }}
                    data-testid="history-run"
                  >
                    <option value="">{shownRuns.length > 0 ? `${t('settings.history.entry.no_scenario')} · ${t('settings.history.entry.no_scenario_note')}` : `${t('settings.history.entry.no_scenario')} · ${t('settings.history.entry.no_runs')}`}</option>
                    {shownRuns.map((r) => (
                      <option key={r.id} value={r.id}>
                        {[r.scenario.title, runProviderText(r, providerNames), t(`settings.history.entry.run_status.${r.status}`), timeText(r.startedAtMs, locale), secondsText(r.durationMs, 1, t, locale)].filter(Boolean).join(' · ')}
                      </option>
                    ))}
                  </select>
                </label>
              )}
            </div>
            <div className="kt-hist-toolbar">
              <span className="kt-muted" data-testid="history-status-line">
                {openRun ? <StatusMark tone={runTone(openRun.status)} label={t(`settings.history.entry.run_status.${openRun.status}`)} /> : shown ? recognitionStatusLine(shown) : null}
              </span>
              <div role="tablist" aria-label={t('settings.history.entry.tabs_label')} className="kt-segmented">
                {openRun ? (
                  <>
                    <button type="button" role="tab" className="kt-segment" aria-selected={tab !== 'changes'} onClick={() => setTab('text')}>
                      {t('settings.history.entry.run_view_text')}
                    </button>
                    <button type="button" role="tab" className="kt-segment" aria-selected={tab === 'changes'} disabled={!shownIsUsable || !(openRun.result ?? '').trim()} onClick={() => setTab('changes')} data-testid="history-tab-changes">
                      {t('settings.history.entry.run_view_changes')}
                    </button>
                  </>
                ) : (
                  <>
                    <button type="button" role="tab" className="kt-segment" aria-selected={tab !== 'stt'} disabled={!shown?.text} onClick={() => setTab('result')}>
                      {t('settings.history.entry.tab_result')}
                    </button>
                    <button type="button" role="tab" className="kt-segment" aria-selected={tab === 'stt'} disabled={!shown?.text} onClick={() => setTab('stt')} data-testid="history-tab-stt">
                      {t('settings.history.entry.tab_stt')}
                    </button>
                    <button type="button" className="kt-segment" aria-pressed={showParams} onClick={() => setShowParams((s) => !s)}>
                      {t('settings.history.entry.params')}
                    </button>
                  </>
                )}
              </div>
              <Button size="sm" disabled={!comparable(all)} onClick={() => setComparing(true)} data-testid="history-compare-open">
                {t('settings.history.entry.tab_compare')}
              </Button>
              <Button
                size="sm"
                disabled={openRun ? !openRun.result : !shown?.text}
                onClick={() => {
                  if (openRun) copy({ kind: 'run', id: openRun.id }, 'text');
                  else if (shown) copy({ kind: tab === 'stt' ? 'rawRecognition' : 'recognition', id: shown.id }, 'text');
                }}
                data-testid="history-copy"
              >
                {copied === 'text' ? t('settings.history.entry.copied') : t('settings.history.entry.copy_text')}
              </Button>
            </div>
            {missing && shown && (
              <div className="kt-hist-notice">
                <strong>{t('settings.history.entry.missing_title', { letter: letterFor(entry, missing.recognitionId), scenario: missing.title })}</strong> {t('settings.history.entry.missing_note', { letter: letterFor(entry, missing.recognitionId) })}
                <Button size="sm" variant="primary" disabled={busy} data-popover-anchor onClick={() => openApply(missing.recognitionId, missing.scenarioId)}>
                  {t('settings.history.entry.missing_apply', { letter: letterFor(entry, missing.recognitionId) })}
                </Button>
              </div>
            )}
            {openRun ? (
              <RunView entry={entry} run={openRun} tab={tab} busy={busy} jobs={answer.jobs} names={names} onAlert={setAlert} onOpenRecognition={(id) => (setRunId(null), setPickedId(id), setTab('result'))} onOtherProvider={() => openApply(openRun.recognitionId, openRun.scenario.id)} onRetried={(id) => setRunId(id)} />
            ) : (
              <RecognitionView entry={entry} recognition={shown} ephemeral={shown ? answer.ephemeral.includes(shown.id) : false} tab={tab === 'stt' ? 'stt' : 'result'} showParams={showParams} names={names} />
            )}
          </>
        )}
      </section>

      {dialog === 'delete' && (
        <ConfirmDialog
          title={t('settings.history.entry.delete_title')}
          cancelLabel={t('settings.history.dialog.cancel')}
          confirmLabel={t('settings.history.entry.delete_confirm')}
          busy={deleting.busy}
          error={deleting.error}
          onCancel={() => setDialog(null)}
          onConfirm={confirmDelete}
          testId="history-delete-dialog"
        >
          {t('settings.history.entry.delete_body', { app, when, parts: deleteParts.length > 0 ? deleteParts.join(', ') : t('settings.history.entry.delete_metadata') })}
        </ConfirmDialog>
      )}
      {dialog === 'diag' && <DiagDialog entry={entry} names={names} onClose={() => setDialog(null)} />}
      {dialog === 'defaults' && (() => {
        const recognition = entry.recognitions.find((r) => r.id === defaultsFor) ?? defaultsRecognition(entry, pickedId);
        return recognition ? <DefaultsDialog entry={entry} recognition={recognition} lists={lists} flushSave={flushSave} onClose={() => setDialog(null)} /> : null;
      })()}
    </div>
  );
}

function RecognitionView({ entry, recognition, ephemeral, tab, showParams, names }: { entry: Entry; recognition: Recognition | null; ephemeral: boolean; tab: 'result' | 'stt'; showParams: boolean; names: Record<string, string> }) {
  const { t, i18n } = useTranslation();
  let body;
  if (!entry.stored.text && !ephemeral && (!recognition || recognition.text === null)) {
    body = (
      <div className="kt-hist-line">
        <p>{t('settings.history.entry.voice_only_text')}</p>
        <p className="kt-muted">{t('settings.history.entry.voice_only_hint')}</p>
      </div>
    );
  } else if (!recognition) body = <p className="kt-hist-line">{t('settings.history.entry.no_recognition')}</p>;
  else if (recognition.status === 'running') body = <p className="kt-hist-line">{t('settings.history.entry.rec_running')}</p>;
  else if (recognition.status === 'cancelled') body = <p className="kt-hist-line">{t('settings.history.entry.rec_cancelled')}</p>;
  else if (recognition.status === 'interrupted') body = <p className="kt-hist-line">{t('settings.history.entry.rec_interrupted')}</p>;
  else if (recognition.status === 'empty') body = <p className="kt-hist-line">{t('settings.history.diary.empty_stt')}</p>;
  else if (recognition.status === 'failed') {
    // The stored code says why when the window knows it; a code it has no text for (the worker's
    // generic "stt.failed") would only show an internal name.
    const reason = recognition.errorCode ? t(`errors.${recognition.errorCode}`, { defaultValue: '' }) : '';
    body = <p className="kt-hist-line">{[t('settings.history.entry.rec_failed'), reason].filter((part) => part !== '').join(' · ')}</p>;
  }
  else if (tab === 'stt') {
    const pieces = doubtMarks(recognition.rawText ?? recognition.text ?? '', recognition.lowConfidence);
    body = (
      <>
        <Pieces pieces={pieces} />
        {pieces.some((p) => p.mark) && (
          <p className="kt-muted">
            <mark className="kt-hist-mark-doubt">{t('settings.history.entry.legend_doubt_word')}</mark> {t('settings.history.entry.legend_doubt')}
          </p>
        )}
      </>
    );
  } else {
    const pieces = changeMarks(recognition.text ?? '', recognition.rawText, recognition.params.itnApplied || recognition.params.dictionaryApplied);
    body = (
      <>
        <Pieces pieces={pieces} />
        {pieces.some((p) => p.mark) && (
          <p className="kt-muted">
            <mark className="kt-hist-mark-changed">{t('settings.history.entry.legend_chg_word')}</mark> {t('settings.history.entry.legend_chg')}
          </p>
        )}
      </>
    );
  }
  return (
    <div className="kt-hist-view" data-testid="history-recognition-view">
      {body}
      {ephemeral && <p className="kt-muted">{t('settings.history.entry.ephemeral_hint')}</p>}
      {showParams && recognition && (
        <p className="kt-muted" data-testid="history-params">
          {recognitionLabel(entry, recognition, names, t)} · {recognitionMeta(recognition, t, i18n.language)}
        </p>
      )}
    </div>
  );
}

function RunView({ entry, run, tab, busy, jobs, names, onAlert, onOpenRecognition, onOtherProvider, onRetried }: {
  entry: Entry;
  run: Run;
  tab: string;
  busy: boolean;
  jobs: { rowId: string; jobId: number }[];
  names: Record<string, string>;
  onAlert: (text: string | null) => void;
  onOpenRecognition: (id: string) => void;
  onOtherProvider: () => void;
  onRetried: (runId: string) => void;
}) {
  const { t, i18n } = useTranslation();
  const input = entry.recognitions.find((r) => r.id === run.recognitionId) ?? null;
  const inputLetter = letterFor(entry, run.recognitionId);
  const canCompare = input !== null && usable(input) && (run.result ?? '').trim() !== '';
  if (tab === 'changes' && canCompare) {
    const diff = diffWords(input.text ?? '', run.result ?? '');
    return (
      <div className="kt-hist-view" data-testid="history-run-changes">
        <p className="kt-muted">
          {diff.wordDiffs === 0 ? t('settings.history.entry.run_no_word_changes') : diffSummary(diff, t)} · <del className="kt-hist-del">{t('settings.history.entry.legend_was')}</del> → <ins className="kt-hist-ins">{t('settings.history.entry.legend_now')}</ins> {t('settings.history.entry.legend_rel', { letter: inputLetter })}
        </p>
        <Unified ops={diff.unified} punct={false} />
      </div>
    );
  }
  if (run.status === 'running') {
    const job = jobs.find((j) => j.rowId === run.id);
    return (
      <div className="kt-hist-view">
        <span className="kt-spinner" aria-hidden="true" /> {t('settings.history.entry.run_running')}
        {job && (
          <Button size="sm" onClick={() => history_cancel_job(job.jobId).catch((e: unknown) => onAlert(localizeError(errorText(e), t)))}>
            {t('settings.history.entry.run_cancel')}
          </Button>
        )}
      </div>
    );
  }
  if (run.status === 'failed') {
    const retry = () => {
      if (!run.recognitionId) return;
      const override = retryOverride(run);
      history_run_scenario({ entryId: entry.id, recognitionId: run.recognitionId, scenarioId: run.scenario.id, providerId: override?.providerId ?? null, model: override?.model ?? null }).then(
        (v) => {
          const id = (v as { runId?: unknown })?.runId;
          if (typeof id === 'string') onRetried(id);
        },
        (e: unknown) => onAlert(localizeError(errorText(e), t)),
      );
    };
    return (
      <div className="kt-hist-view">
        <div className="kt-hist-alert" role="alert" data-testid="history-run-failed">
          {t('settings.history.entry.run_failed')} {localizeErrorByCode(run.errorMessage ?? run.errorCode ?? '', run.errorCode, t)}
        </div>
        {run.recognitionId && (
          <span className="kt-hist-buttons">
            <Button size="sm" disabled={busy} onClick={retry} data-testid="history-run-retry">
              {t('settings.history.entry.run_retry')}
            </Button>
            <Button size="sm" disabled={busy} data-popover-anchor onClick={onOtherProvider}>
              {t('settings.history.entry.run_other_provider')}
            </Button>
          </span>
        )}
      </div>
    );
  }
  const errorLine = run.errorMessage || run.errorCode ? localizeErrorByCode(run.errorMessage ?? run.errorCode ?? '', run.errorCode, t) : null;
  const result = errorLine ?? (run.result !== null && run.result !== '' ? run.result : entry.stored.text ? '—' : t('settings.history.entry.result_not_saved'));
  return (
    <div className="kt-hist-view" data-testid="history-run-view">
      <p className="kt-hist-words" data-testid="history-text">
        {result}
      </p>
      <p className="kt-muted">{[runMeta(run, t, i18n.language), run.warning ? t(`settings.history.entry.warning.${run.warning}`) : null].filter(Boolean).join(' · ')}</p>
      {!canCompare && <p className="kt-muted">{t('settings.history.entry.run_compare_unavailable')}</p>}
      {input && (
        <div className="kt-hist-input">
          <strong>{t('settings.history.entry.run_input_head', { input: recognitionLabel(entry, input, names, t) })}</strong>
          <span className="kt-muted"> {recognitionMeta(input, t, i18n.language)}</span>
          <Button size="sm" variant="ghost" onClick={() => onOpenRecognition(input.id)}>
            {t('settings.history.entry.open_recognition')}
          </Button>
          <p>{input.text ?? '—'}</p>
        </div>
      )}
    </div>
  );
}

function DiagDialog({ entry, names, onClose }: { entry: Entry; names: Record<string, string>; onClose: () => void }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const first = entry.recognitions[0] ?? null;
  const live = entry.runs.find((r) => r.origin === 'live') ?? null;
  const onOff = (v: boolean) => t(v ? 'settings.history.entry.on' : 'settings.history.entry.off');
  const rows: [string, string | null][] = [
    ['diag_version', entry.appVersion],
    ...(first
      ? ([
          ['diag_origin', t(first.origin === 'live' ? 'settings.history.entry.rec_live' : 'settings.history.entry.origin_history')],
          ['diag_stt', [modelName(first.params, names), first.params.engine ?? first.params.provider].filter(Boolean).join(' · ')],
          ['diag_params', [first.params.language, first.params.decode, first.params.decodeMode === 'full_buffer' ? t('settings.history.retx.decode_full_buffer') : t('settings.history.retx.decode_segmented'), first.params.hints ? (first.params.hintsCount !== null ? t('settings.history.entry.hints_count', { count: first.params.hintsCount }) : t('settings.history.entry.hints')) : `${t('settings.history.entry.hints')} ${t('settings.history.entry.off')}`].filter(Boolean).join(' · ')],
          ['diag_audio', `${t('settings.history.retx.enhancement')} ${onOff(first.params.enhancement)} · VAD ${onOff(first.params.vad)}`],
          ['diag_chunking', onOff(first.params.chunking)],
          ['diag_itn', onOff(first.params.itnApplied)],
          ['diag_timing', first.metrics.sttMs !== null ? `${first.metrics.sttMs} ${t('settings.history.entry.ms')}${first.metrics.postprocessMs !== null ? ` · ITN ${first.metrics.postprocessMs} ${t('settings.history.entry.ms')}` : ''}` : null],
          ['diag_fallback', first.params.fallback ? t('settings.history.entry.fallback_cpu') : null],
        ] as [string, string | null][])
      : []),
    ['diag_capture', [entry.capture.backend, durationText(entry.durationMs), t(entry.capture.interrupted ? 'settings.history.entry.interrupted' : 'settings.history.entry.not_interrupted')].filter(Boolean).join(' · ')],
    ...(live
      ? ([
          ['diag_llm', live.llm.map((c) => `${c.providerId} · ${c.durationMs ?? '—'} ${t('settings.history.entry.ms')}`).join('; ') || null],
          ['diag_delivery', [t(`settings.history.entry.run_status.${live.status}`), live.errorCode].filter(Boolean).join(' · ')],
        ] as [string, string | null][])
      : []),
  ];
  return (
    <ConfirmDialog
      title={t('settings.history.entry.diag_title')}
      cancelLabel={t('settings.history.entry.diag_done')}
      onCancel={onClose}
      error={error}
      testId="history-diag"
      extraButtons={
        <Button
          onClick={() =>
            history_copy(entry.id, { kind: 'diagnostics' }).then(
              () => setCopied(true),
              (e: unknown) => setError(localizeError(errorText(e), t)),
            )
          }
        >
          {copied ? t('settings.history.entry.copied') : t('settings.history.entry.copy')}
        </Button>
      }
    >
      <dl className="kt-hist-diag">
        {rows
          .filter(([, v]) => v !== null && v !== '')
          .map(([k, v]) => (
            <div key={k}>
              <dt>{t(`settings.history.entry.${k}`)}</dt>
              <dd>{v}</dd>
            </div>
          ))}
      </dl>
      <p className="kt-muted">{t('settings.history.entry.diag_note')}</p>
    </ConfirmDialog>
  );
}

export { letterOf };
