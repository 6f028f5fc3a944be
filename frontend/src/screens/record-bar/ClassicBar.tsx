import { useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { ScenarioIconView } from '../../ui/ScenarioIconView';
import { meterCells, type Meter } from './meters';
import type { ClassicPanel, PanelButton, PanelButtonId } from './classic';

const REVEAL_MS = 16;

export function prefersReducedMotion(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

// The main text appears a character at a time, going on from what is shown when the new text
// begins with it.
export function useReveal(text: string): string {
  const [shown, setShown] = useState(() => (prefersReducedMotion() ? text : ''));
  const shownRef = useRef(shown);
  useEffect(() => {
    if (prefersReducedMotion()) {
      shownRef.current = text;
      setShown(text);
      return undefined;
    }
    const chars = Array.from(text);
    let at = text.startsWith(shownRef.current) ? Array.from(shownRef.current).length : 0;
    const show = () => {
      const next = chars.slice(0, at).join('');
      shownRef.current = next;
      setShown(next);
    };
    show();
    if (at >= chars.length) return undefined;
    const timer = setInterval(() => {
      at += 1;
      show();
      if (at >= chars.length) clearInterval(timer);
    }, REVEAL_MS);
    return () => clearInterval(timer);
  }, [text]);
  return shown;
}

// Text wider than its line scrolls sideways by its overflow, in 8 px steps.
function Scroller({ text, done }: { text: string; done: boolean }) {
  const outer = useRef<HTMLSpanElement>(null);
  const inner = useRef<HTMLSpanElement>(null);
  const [overflow, setOverflow] = useState(0);
  useLayoutEffect(() => {
    const o = outer.current;
    const i = inner.current;
    setOverflow(o && i && done ? Math.max(0, Math.ceil(i.scrollWidth - o.clientWidth)) : 0);
  }, [text, done]);
  const style =
    overflow > 0 && !prefersReducedMotion()
      ? ({
          '--kt-scroll': `-${overflow}px`,
          animation: `kt-scroll-x ${2.4 + overflow / 40}s steps(${Math.max(1, Math.ceil(overflow / 8))}) infinite alternate`,
        } as React.CSSProperties)
      : undefined;
  return (
    <span className="kt-rack-main-text" ref={outer}>
      <span ref={inner} style={style}>
        {text}
      </span>
    </span>
  );
}

export function MeterView({ meter }: { meter: Meter }) {
  if (meter.mode === 'off') return <div className="kt-meter kt-meter-off" aria-hidden="true" />;
  const cells = meterCells(meter);
  return (
    <div className={`kt-meter kt-meter-${meter.mode}`} aria-hidden="true" data-meter={meter.mode} data-lit={cells.filter((c) => c.lit).length}>
      {cells.map((cell, i) => (
        <span
          key={i}
          className={['kt-cell', cell.lit && 'lit', cell.hot && 'hot', cell.peak && 'peak', cell.edge && 'edge', cell.gap && 'gap', cell.sweep && 'sweep'].filter(Boolean).join(' ')}
          style={cell.sweep ? { animationDelay: `${i * 40}ms` } : undefined}
        />
      ))}
    </div>
  );
}

// Buttons never start a window drag, and the skip button never takes the focus.
export function stopPress(event: MouseEvent) {
  event.stopPropagation();
}

export function ClassicBar({
  panel,
  onButton,
  onBrowse,
  barRef,
}: {
  panel: ClassicPanel;
  onButton: (id: PanelButtonId) => void;
  onBrowse: (direction: -1 | 1) => void;
  barRef: React.Ref<HTMLDivElement>;
}) {
  const shown = useReveal(panel.main);
  const done = shown === panel.main;
  const button = (b: PanelButton) => (
    <button
      key={b.id}
      type="button"
      className={`kt-rack-button${b.primary ? ' primary' : ''}`}
      data-action={b.id}
      title={b.title}
      aria-label={b.title ?? b.label}
      disabled={b.disabled}
      onMouseDown={(e) => {
        stopPress(e);
        if (b.id === 'skip') e.preventDefault();
      }}
      onClick={() => onButton(b.id)}
    >
      {b.label}
    </button>
  );
  return (
    <div className={`kt-rack tone-${panel.tone}`} ref={barRef} data-bar="main" data-tone={panel.tone}>
      <div className="kt-rack-service">
        <span className={`kt-rack-left${panel.leftWarn ? ' warn' : ''}${panel.leftQuote ? ' quote' : ''}`}>
          {panel.leftDot && <span className="kt-rack-dot" aria-hidden="true" />}
          {panel.left}
        </span>
        {panel.right !== null && <span className={`kt-rack-right${panel.rightWarn ? ' warn' : ''}`}>{panel.right}</span>}
      </div>
      <div className="kt-rack-line">
        {panel.arrows && (
          <button type="button" className="kt-rack-arrow" aria-label="‹" disabled={panel.arrows.prevDisabled} onMouseDown={stopPress} onClick={() => onBrowse(-1)}>
            ‹
          </button>
        )}
        {panel.icon !== null && <ScenarioIconView name={panel.icon} size={14} />}
        <Scroller text={shown} done={done} />
        {panel.cursor && <span className="kt-rack-cursor" aria-hidden="true" />}
        {panel.arrows && (
          <button type="button" className="kt-rack-arrow" aria-label="›" disabled={panel.arrows.nextDisabled} onMouseDown={stopPress} onClick={() => onBrowse(1)}>
            ›
          </button>
        )}
        {panel.readout !== null && <span className="kt-rack-readout">{panel.readout}</span>}
      </div>
      {panel.rows.length > 0 && (
        <div className="kt-rack-rows">
          {panel.rows.map((row, i) => (
            <div key={i} className="kt-rack-row">
              {row}
            </div>
          ))}
        </div>
      )}
      <MeterView meter={panel.meter} />
      {panel.buttons.length > 0 && <div className="kt-rack-buttons">{panel.buttons.map(button)}</div>}
    </div>
  );
}
