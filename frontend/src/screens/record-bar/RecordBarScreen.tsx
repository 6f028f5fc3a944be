import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { shellOperation } from '../../shell/bridge';
import { begin_record_bar_drag, resize_bar_window } from '../../shell/commands';
import { useConfig } from '../../shell/config';
import { errorText } from '../../shell/errorText';
import { logger } from '../../shell/logger';
import { AccentContext, useTheme } from '../../shell/theme';
import { localizeError } from '../../lib/errors';
import { hotkeyCompact } from '../../lib/hotkeyLabels';
import { ClassicBar } from './ClassicBar';
import { classicPanel, idleNotices, type PanelButtonId } from './classic';
import { peakMark } from './meters';
import { warningText } from './notices';
import { StackedBars } from './StackedBars';
import { apiKeyMissing } from './missingKey';
import { useRecordBar } from './useRecordBar';
import './recordBar.css';

const NOTICE_PAGE_MS = 3000;

function pixels(style: CSSStyleDeclaration, name: string): number {
  const value = Number.parseFloat(style.getPropertyValue(name));
  return Number.isFinite(value) ? value : 0;
}

export interface BarSize {
  contentWidth: number;
  contentHeight: number;
  barWindowHeight: number | null;
  barCenter: number | null;
}

// The size the window needs, in CSS pixels of the current style.
export function measureBar(content: HTMLElement, bar: HTMLElement | null): BarSize {
  const style = getComputedStyle(document.documentElement);
  const box = content.getBoundingClientRect();
  const barBox = bar?.getBoundingClientRect() ?? null;
  return {
    contentWidth: pixels(style, '--kt-bar-w') + 2 * pixels(style, '--kt-hud-gutter-x'),
    contentHeight: Math.ceil(box.height),
    barWindowHeight: barBox ? barBox.height + 2 * pixels(style, '--kt-win-pad') : null,
    barCenter: barBox ? barBox.top - box.top + barBox.height / 2 : null,
  };
}

export interface Panel {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}

// The panels the bar draws, in the window's CSS pixels. Where no compositing manager blends
// the window's transparent rest away, it would show black: the shell shapes the window to them.
export function measurePanels(content: HTMLElement): Panel[] {
  const panels: Panel[] = [];
  for (const element of content.querySelectorAll<HTMLElement>('.kt-rack, .kt-stack-bar')) {
    const box = element.getBoundingClientRect();
    if (box.width <= 0 || box.height <= 0) continue;
    const radius = Number.parseFloat(getComputedStyle(element).borderTopLeftRadius);
    panels.push({ x: box.left, y: box.top, width: box.width, height: box.height, radius: Number.isFinite(radius) ? radius : 0 });
  }
  return panels;
}

const INTERACTIVE = 'button, a, input, textarea, select, [data-no-drag]';

export function RecordBarScreen() {
  const { t } = useTranslation();
  const { settings, isReady } = useConfig();
  const accent = useTheme(settings);
  const bar = useRecordBar();
  const contentRef = useRef<HTMLDivElement>(null);
  const barRef = useRef<HTMLDivElement>(null);
  const style = settings.themeStyle || 'classic';
  const hotkey = settings.recordingHotkey;
  const compact = hotkeyCompact(hotkey);
  const keyMissing = isReady && apiKeyMissing(settings.providers, settings.defaultProviderId);

  const panelsSent = useRef('[]');
  const report = useCallback(() => {
    const content = contentRef.current;
    if (!content) return;
    resize_bar_window(measureBar(content, barRef.current)).catch((e: unknown) => logger.warn(`[cycle] resize_bar_window failed: ${errorText(e)}`));
    const panels = measurePanels(content);
    const text = JSON.stringify(panels);
    if (text === panelsSent.current) return;
    panelsSent.current = text;
    shellOperation('window.set_panels', { panels }).catch((e: unknown) => logger.warn(`[record-bar] window.set_panels failed: ${errorText(e)}`));
  }, []);

  useLayoutEffect(() => {
    report();
  }, [report, style]);

  useEffect(() => {
    const content = contentRef.current;
    if (!content || typeof ResizeObserver === 'undefined') return undefined;
    let first = true;
    const observer = new ResizeObserver(() => {
      // The observer's first call is the size just reported on mount.
      if (first) {
        first = false;
        return;
      }
      report();
    });
    observer.observe(content);
    return () => observer.disconnect();
  }, [report]);

  const onPress = (event: MouseEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(INTERACTIVE)) return;
    event.preventDefault();
    begin_record_bar_drag().catch((e: unknown) => logger.warn(`[record-bar] begin_record_bar_drag failed: ${errorText(e)}`));
  };

  const notices = useMemo(
    () =>
      bar.phase === 'idle'
        ? idleNotices(
            {
              copiedReason: bar.copied?.reason ? localizeError(bar.copied.reason, t) : null,
              hotkeyNotice: bar.hotkeyNotice ? localizeError(bar.hotkeyNotice, t) : null,
              typingStopped: bar.typingStopped ? localizeError(bar.typingStopped, t) : null,
              warningText: bar.warning ? warningText(bar.warning, t) : null,
              keyMissing,
            },
            t,
          )
        : [],
    [bar.phase, bar.copied, bar.hotkeyNotice, bar.typingStopped, bar.warning, keyMissing, t],
  );
  const [page, setPage] = useState(0);
  const pageKey = notices.map((n) => n.text).join('\n');
  useEffect(() => {
    setPage(0);
    if (notices.length < 2) return undefined;
    const timer = setInterval(() => setPage((p) => (p + 1) % notices.length), NOTICE_PAGE_MS);
    return () => clearInterval(timer);
  }, [pageKey, notices.length]);

  const onButton = (id: PanelButtonId) => {
    switch (id) {
      case 'details':
        bar.setDetailsOpen(true);
        break;
      case 'collapse':
        bar.setDetailsOpen(false);
        break;
      case 'copy':
        bar.actions.copyReport();
        break;
      case 'fix':
        bar.actions.fix();
        break;
      case 'retry':
        bar.actions.retry();
        break;
      case 'dismiss':
        bar.actions.cancel();
        break;
      case 'skip':
        bar.actions.skipProcessing();
        break;
      case 'configure':
        bar.actions.openSettings();
        break;
      case 'next':
        setPage((p) => (p + 1) % Math.max(1, notices.length));
        break;
    }
  };

  return (
    <AccentContext.Provider value={accent}>
      <div className={`kt-bar-screen style-${style}`} data-screen="record-bar" data-phase={bar.phase} ref={contentRef} onMouseDown={onPress}>
        {style === 'classic' ? (
          <ClassicBar
            barRef={barRef}
            onButton={onButton}
            onBrowse={bar.actions.browse}
            panel={classicPanel(
              {
                phase: bar.phase,
                context: bar.context,
                kind: bar.kind,
                state: bar.state,
                hotkey,
                detailsOpen: bar.detailsOpen,
                report: bar.report,
                hasTarget: bar.target !== null,
                notices,
                page,
                copied: bar.phase === 'idle' ? bar.copied : null,
                retry: bar.retry,
                keyMissing,
                recordedSeconds: bar.recordedSeconds,
                level: bar.audio.level,
                peak: peakMark(bar.audio.level, bar.audio.peak),
                transcribe: bar.transcribe,
                step: bar.step,
                elapsedSeconds: bar.elapsedSeconds,
              },
              t,
              compact,
            )}
          />
        ) : (
          <StackedBars bar={bar} hotkey={hotkey} compactHotkey={compact} keyMissing={keyMissing} barRef={barRef} />
        )}
      </div>
    </AccentContext.Provider>
  );
}
