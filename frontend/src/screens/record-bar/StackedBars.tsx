import { SkipForward } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { hotkeySymbols } from '../../lib/hotkeyLabels';
import { ScenarioIconView } from '../../ui/ScenarioIconView';
import { errorMessage } from './classic';
import { prefersReducedMotion, stopPress } from './ClassicBar';
import { clockText, rosterItemName, selectedText, shownScenario, type RosterItem } from './flowView';
import { peakMark } from './meters';
import { warningText } from './notices';
import type { RecordBar } from './useRecordBar';
import { localizeError } from '../../lib/errors';

interface StackedProps {
  bar: RecordBar;
  hotkey: string;
  compactHotkey: string;
  keyMissing: boolean;
  barRef: React.Ref<HTMLDivElement>;
}

function Hint({ children, tone = 'info', role }: { children: ReactNode; tone?: string; role?: string }) {
  return (
    <div className={`kt-stack-bar kt-hint tone-${tone}`} role={role}>
      {children}
    </div>
  );
}

function Spectrum({ bands, level, peak }: { bands: number[]; level: number; peak: number }) {
  const shown = bands.length > 0 ? bands : new Array<number>(32).fill(0);
  return (
    <div className="kt-spectrum" aria-hidden="true">
      <div className="kt-spectrum-bars">
        {shown.map((h, i) => (
          <span key={i} className="kt-spectrum-bar" style={{ '--h': h.toFixed(3) } as React.CSSProperties} />
        ))}
      </div>
      <div className="kt-level">
        <span className="kt-level-fill" style={{ width: `${Math.round(Math.min(1, Math.max(0, level)) * 100)}%` }} />
        <span className="kt-level-peak" style={{ left: `${Math.round(peak * 100)}%` }} />
      </div>
    </div>
  );
}

function Fill({ value, label, ticks = 0 }: { value: number | null; label: string; ticks?: number }) {
  return (
    <div className={`kt-fill${value === null ? ' sweep' : ''}`} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={value === null ? undefined : Math.round(value * 100)} aria-valuetext={label}>
      <span className="kt-fill-bar" style={{ width: `${Math.round((value ?? 0) * 100)}%` }} />
      {Array.from({ length: Math.max(0, ticks - 1) }, (_, i) => (
        <span key={i} className="kt-fill-tick" style={{ left: `${((i + 1) / ticks) * 100}%` }} />
      ))}
    </div>
  );
}

// Previous, current and next roster items; a step between them slides for 220 ms.
function Reel({ items, index, t }: { items: RosterItem[]; index: number; t: (k: string, o?: Record<string, unknown>) => string }) {
  const last = useRef(index);
  const [motion, setMotion] = useState<'' | 'fwd' | 'back'>('');
  useEffect(() => {
    if (last.current === index) return undefined;
    const forward = index > last.current || (last.current === items.length - 1 && index === 0);
    last.current = index;
    if (prefersReducedMotion()) return undefined;
    setMotion(forward ? 'fwd' : 'back');
    const timer = setTimeout(() => setMotion(''), 220);
    return () => clearTimeout(timer);
  }, [index, items.length]);
  const at = (i: number) => items[i];
  const cell = (item: RosterItem | undefined, where: string) => (
    <span className={`kt-reel-item ${where}`}>
      {item && (
        <>
          <ScenarioIconView name={item.icon} size={where === 'current' ? 16 : 12} />
          <span>{rosterItemName(item, t)}</span>
        </>
      )}
    </span>
  );
  return (
    <div className={`kt-reel${motion ? ` step-${motion}` : ''}`}>
      {cell(at(index - 1), 'prev')}
      {cell(at(index), 'current')}
      {cell(at(index + 1), 'next')}
    </div>
  );
}

export function StackedBars({ bar, hotkey, compactHotkey, keyMissing, barRef }: StackedProps) {
  const { t } = useTranslation();
  const { phase, context, kind, state } = bar;
  const idle = state === 'idle' && phase !== 'scenario_select';
  const scenario = shownScenario(context);
  const name = scenario ? rosterItemName(scenario, t) : '';
  const message = errorMessage(context, t);
  const quote = selectedText(context);
  const partial = context.resultText === null ? context.partialTranscription : null;
  const hints: ReactNode[] = [];
  if (idle) {
    if (bar.copied) hints.push(<Hint key="copied" tone="ok">{bar.copied.reason ? localizeError(bar.copied.reason, t) : t('bar.copied')}</Hint>);
    if (bar.hotkeyNotice) hints.push(<Hint key="hotkey" tone="warn" role="alert">{localizeError(bar.hotkeyNotice, t)}</Hint>);
    if (bar.typingStopped) hints.push(<Hint key="typing" tone="warn">{localizeError(bar.typingStopped, t)}</Hint>);
    else if (bar.warning) hints.push(<Hint key="warning" tone="warn">{warningText(bar.warning, t)}</Hint>);
  }
  const button = (label: ReactNode, onClick: () => void, extra: { className?: string; aria?: string; title?: string; disabled?: boolean; keepFocus?: boolean } = {}) => (
    <button
      type="button"
      className={`kt-stack-button ${extra.className ?? ''}`}
      aria-label={extra.aria}
      title={extra.title}
      disabled={extra.disabled}
      onMouseDown={(e) => {
        stopPress(e);
        if (extra.keepFocus) e.preventDefault();
      }}
      onClick={onClick}
    >
      {label}
    </button>
  );
  const dismiss = button('✕', bar.actions.cancel, { className: 'dismiss', aria: t('bar.dismiss_error'), title: t('bar.dismiss_error') });
  const idleRow = (
    <>
      <span className="kt-dot" aria-hidden="true" />
      {hotkey ? (
        <>
          <span className="kt-keycaps">
            {hotkeySymbols(hotkey).map((cap, i) => (
              <kbd key={i}>{cap}</kbd>
            ))}
          </span>
          <span className="kt-stack-text">{t('bar.to_record')}</span>
        </>
      ) : (
        <span className="kt-stack-text">{t('bar.ready_to_record')}</span>
      )}
    </>
  );

  let main: ReactNode;
  let tone = 'idle';
  if (kind === 'transcription') {
    if (phase === 'error') {
      tone = 'err';
      main = (
        <>
          <span className="kt-dot err" aria-hidden="true" />
          <span className="kt-stack-text">{message ?? t('bar.scenario_failed')}</span>
          {bar.target && (
            <>
              <span className="kt-sep">·</span>
              {button(t('error.settings'), bar.actions.fix, { className: 'link', aria: t('error.open_settings_aria') })}
            </>
          )}
          {context.retryable && (
            <>
              <span className="kt-sep">·</span>
              {button(t('bar.retry'), bar.actions.retry, { className: 'link' })}
            </>
          )}
          {dismiss}
        </>
      );
    } else main = <div className="kt-stack-row" aria-label={t('bar.ready_to_record_aria')}>{idleRow}</div>;
  } else if (context.roster.items.length === 0) {
    tone = 'err';
    main = (
      <>
        <span className="kt-stack-text">{t('bar.no_scenarios')}</span>
        <span className="kt-held" aria-hidden="true" />
      </>
    );
  } else if (!scenario && phase !== 'error') {
    tone = 'err';
    main = (
      <>
        <span className="kt-stack-text">{t('bar.scenario_gone')}</span>
        <span className="kt-held" aria-hidden="true" />
      </>
    );
  } else if (phase === 'error') {
    tone = 'err flash';
    main = (
      <>
        {scenario && <ScenarioIconView name={scenario.icon} size={14} />}
        <span className="kt-stack-name">{name}</span>
        <span className="kt-stack-text">{message ?? t('bar.scenario_failed')}</span>
        {context.retryable && button(t('bar.retry'), bar.actions.retry, { className: 'primary' })}
        {dismiss}
      </>
    );
  } else if (bar.copied && state === 'idle') {
    tone = 'ok glint';
    main = <span className="kt-stack-text">✓ {t('bar.copied')}</span>;
  } else if (state === 'recording') {
    tone = 'work';
    main = (
      <>
        {scenario && <ScenarioIconView name={scenario.icon} size={14} />}
        <span className="kt-stack-name">{name}</span>
        {partial && <span className="kt-stack-partial">{partial}</span>}
        {context.captureReady ? (
          <span className="kt-stack-meter">
            <span className="kt-stack-time">{clockText(bar.recordedSeconds)}</span>
            <Spectrum bands={bar.audio.bands} level={bar.audio.level} peak={peakMark(bar.audio.level, bar.audio.peak)} />
          </span>
        ) : (
          <span className="kt-held" aria-label={t('bar.recording_aria')} />
        )}
      </>
    );
  } else if (state === 'transcribing') {
    tone = 'work';
    const percent = Math.floor((bar.transcribe ?? 0) * 100);
    main = (
      <>
        {scenario && <ScenarioIconView name={scenario.icon} size={14} />}
        <span className="kt-stack-name">{name}</span>
        {partial && <span className="kt-stack-partial">{partial}</span>}
        <span className="kt-stack-meter">
          <span className="kt-stack-text">{t('bar.phase_transcribing')}</span>
          <Fill value={bar.transcribe} label={t('bar.transcribing_progress', { percent })} />
        </span>
      </>
    );
  } else if (state === 'executing') {
    tone = 'work';
    const typing = context.typingProgress && context.typingProgress.total > 0 ? context.typingProgress : null;
    const steps = context.processorCount;
    const current = (context.processorIndex ?? 0) + 1;
    main = (
      <>
        {scenario && <ScenarioIconView name={scenario.icon} size={14} />}
        <span className="kt-stack-name">{name}</span>
        <span className="kt-stack-meter">
          {typing ? (
            <>
              <span className="kt-stack-text">{t('bar.phase_typing')}</span>
              <Fill value={typing.typed / typing.total} label={t('bar.typing_progress', { typed: typing.typed, total: typing.total })} />
            </>
          ) : steps > 1 ? (
            <>
              <span className="kt-stack-text">{t('bar.processing_step', { current, total: steps })}</span>
              <Fill value={bar.step} label={t('bar.processing_step', { current, total: steps })} ticks={steps} />
            </>
          ) : (
            <span className="kt-stack-text">{t('bar.phase_ai_processing')}</span>
          )}
        </span>
        {!typing && (
          <span className="kt-stack-time" aria-label={t('bar.processing_elapsed', { time: clockText(bar.elapsedSeconds) })}>
            {clockText(bar.elapsedSeconds)}
          </span>
        )}
        {context.scenarioKind === 'voice' &&
          // Drawn, not a character: no font on the machine has the skip sign.
          button(<SkipForward size={14} aria-hidden="true" />, bar.actions.skipProcessing, {
            className: 'skip',
            aria: t('bar.insert_without_processing_aria', { key: compactHotkey }),
            title: t('bar.insert_without_processing_aria', { key: compactHotkey }),
            disabled: !context.insertUnprocessedAvailable,
            keepFocus: true,
          })}
      </>
    );
  } else if (phase === 'scenario_select' && scenario) {
    tone = context.scenarioKind ?? 'work';
    const items = context.roster.items;
    const index = Math.max(0, items.findIndex((item) => item.id === scenario.id));
    main = (
      <>
        {button('‹', () => bar.actions.browse(-1), { className: 'arrow', aria: t('hotkeys.prev_scenario'), disabled: index === 0 })}
        <Reel items={items} index={index} t={t} />
        <span className="kt-stack-counter">
          {index + 1}/{items.length}
        </span>
        {button('›', () => bar.actions.browse(1), { className: 'arrow', aria: t('hotkeys.next_scenario'), disabled: index === items.length - 1 })}
      </>
    );
  } else main = <div className="kt-stack-row">{idleRow}</div>;

  return (
    <div className="kt-stack">
      {hints}
      {!idle && quote !== '' && (
        <div className="kt-stack-bar kt-quote">
          <span aria-hidden="true">❝</span> <span className="kt-quote-text">{quote}</span>
        </div>
      )}
      {bar.retry && <Hint tone="work">{t('bar.llm_retry', { attempt: bar.retry.attempt, maxRetries: bar.retry.maxRetries })}</Hint>}
      {phase === 'error' && message !== null && kind === 'scenario' && (
        <div className="kt-stack-bar kt-error-bar tone-err">
          <span className="kt-stack-text">{message}</span>
          {button(bar.detailsOpen ? t('bar.hide_details') : t('bar.details'), () => bar.setDetailsOpen(!bar.detailsOpen), { className: 'link' })}
          {bar.target && button(t('bar.fix_error'), bar.actions.fix, { className: 'link' })}
          {bar.detailsOpen && (
            <div className="kt-details">
              <p>{message}</p>
              {bar.report !== null && <pre className="kt-report">{bar.report}</pre>}
              {button(t('bar.copy_details'), bar.actions.copyReport, { className: 'secondary' })}
              <small>{t('bar.copy_details_note')}</small>
            </div>
          )}
        </div>
      )}
      <div className={`kt-stack-bar kt-stack-main tone-${tone}`} ref={barRef} data-bar="main" data-tone={tone.split(' ')[0]}>
        {main}
      </div>
      {phase === 'idle' && keyMissing && (
        <div className="kt-stack-bar kt-hint tone-warn">
          <span className="kt-stack-text">{t('bar.api_key_not_set')}</span>
          {button(t('bar.configure'), bar.actions.openSettings, { className: 'link' })}
        </div>
      )}
    </div>
  );
}
