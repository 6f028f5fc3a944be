// The working-rhythm chart: voice successes and selected-text characters over the period's
// buckets, drawn as SVG, with a tooltip per bucket.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import {
  averageDurationMs,
  axisValues,
  CHART_HEIGHT,
  CHART_WIDTH,
  chartY,
  executionTime,
  GRID_Y,
  placeLabels,
  savedSeconds,
  series,
  shortDuration,
  textChars,
  tooltipLabel,
  tooltipPlace,
  TOOLTIP_WIDTH,
  voiceWords,
  type BucketFigures,
  type Granularity,
  type PlacedLabel,
} from './aggregate';

export function RhythmChart({ figures, granularity }: { figures: BucketFigures[]; granularity: Granularity }) {
  const { t, i18n } = useTranslation();
  const locale = i18n.language;
  const number = new Intl.NumberFormat(locale);
  const voice = series(figures.map((f) => f.aggregate.voiceSuccesses));
  const text = series(figures.map((f) => (f.aggregate.textSuccesses > 0 ? textChars(f.aggregate) : 0)));
  const [tip, setTip] = useState<{ index: number; x: number; y: number } | null>(null);
  const tipBox = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);

  useEffect(() => {
    if (!tip) return;
    const height = tipBox.current?.offsetHeight ?? 100;
    setPlace(tooltipPlace(tip.x, tip.y, height, { width: window.innerWidth, height: window.innerHeight }));
  }, [tip]);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && setTip(null);
    document.addEventListener('keydown', key);
    return () => document.removeEventListener('keydown', key);
  }, []);

  const na = t('settings.statistics.working_rhythm_not_available');
  const shown = tip ? figures[tip.index] : null;
  const strip = useRef<HTMLDivElement>(null);
  const plotArea = useRef<HTMLDivElement>(null);
  const [placed, setPlaced] = useState<PlacedLabel[]>([]);
  const bucketLabels = figures.map((f) => f.bucket.label).join('\n');
  // Every label is laid out unseen so that its width is known; only those that fit are shown.
  const measure = useCallback(() => {
    const box = strip.current;
    if (!box) return;
    const widths = [...box.children].map((c) => c.getBoundingClientRect().width);
    const from = box.getBoundingClientRect().left;
    const plot = plotArea.current?.getBoundingClientRect();
    setPlaced(placeLabels(granularity, widths, box.clientWidth, { left: (plot?.left ?? from) - from, width: plot?.width ?? box.clientWidth }));
  }, [granularity, bucketLabels]);
  useLayoutEffect(() => {
    measure();
    const box = strip.current;
    if (!box || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    let live = true;
    void document.fonts?.ready.then(() => live && measure());
    return () => {
      live = false;
      observer.disconnect();
    };
  }, [measure]);
  const leftOf = new Map(placed.map((p) => [p.index, p.left]));
  return (
    <div className="kt-stats-chart" role="region" aria-label={t('settings.statistics.working_rhythm_region')} data-testid="statistics-chart">
      <div className="kt-stats-legend">
        <span className="kt-stats-legend-voice">{t('settings.statistics.source_voice')}</span>
        <span className="kt-muted">{t('settings.statistics.working_rhythm_warning')}</span>
        <span className="kt-stats-legend-text">{t('settings.statistics.source_selected_text')}</span>
      </div>
      <div className="kt-stats-scales kt-muted">
        <span>{t('settings.statistics.working_rhythm_voice_scale', { max: voice.max, count: voice.max })}</span>
        <span>{t('settings.statistics.working_rhythm_text_scale', { max: text.max, count: text.max })}</span>
      </div>
      <div className="kt-stats-plot">
        <div className="kt-stats-axis kt-muted" aria-hidden="true">
          {axisValues(voice.max).map((v, i) => (
            <span key={i} style={{ top: `${(chartY(v, voice.max) / CHART_HEIGHT) * 100}%` }}>
              {number.format(v)}
            </span>
          ))}
        </div>
        <svg viewBox={`0 0 ${CHART_WIDTH} ${CHART_HEIGHT}`} preserveAspectRatio="none" className="kt-stats-svg" aria-hidden="true">
          {GRID_Y.map((y) => (
            <line key={y} x1={0} x2={CHART_WIDTH} y1={y} y2={y} className="kt-stats-grid" />
          ))}
          {text.areas.map((d, i) => (
            <path key={`ta${i}`} d={d} className="kt-stats-area-text" />
          ))}
          {voice.areas.map((d, i) => (
            <path key={`va${i}`} d={d} className="kt-stats-area-voice" />
          ))}
          {text.lines.map((d, i) => (
            <path key={`tl${i}`} d={d} className="kt-stats-line-text" />
          ))}
          {voice.lines.map((d, i) => (
            <path key={`vl${i}`} d={d} className="kt-stats-line-voice" />
          ))}
        </svg>
        <div ref={plotArea} className="kt-stats-points">
          {figures.map((f, i) => {
            const v = voice.points[i]!;
            const tx = text.points[i]!;
            const open = (x: number, y: number) => setTip({ index: i, x, y });
            return (
              <button
                key={f.bucket.key}
                type="button"
                className="kt-stats-point"
                style={{ left: `${(v.x / CHART_WIDTH) * 100}%` }}
                aria-label={tooltipLabel(f.bucket, granularity, locale)}
                data-testid="statistics-point"
                onMouseMove={(e) => open(e.clientX, e.clientY)}
                onMouseLeave={() => setTip(null)}
                onFocus={(e) => {
                  const box = e.currentTarget.getBoundingClientRect();
                  open(box.left + box.width / 2, box.top + box.height / 2);
                }}
                onBlur={() => setTip(null)}
              >
                <span className="kt-stats-dot kt-stats-dot-voice" style={{ top: `${(v.y / CHART_HEIGHT) * 100}%` }} />
                <span className="kt-stats-dot kt-stats-dot-text" style={{ top: `${(tx.y / CHART_HEIGHT) * 100}%` }} />
              </button>
            );
          })}
        </div>
      </div>
      <div ref={strip} className="kt-stats-xlabels kt-muted" aria-hidden="true" data-testid="statistics-xlabels">
        {figures.map((f, i) => (
          <span key={f.bucket.key} style={leftOf.has(i) ? { left: leftOf.get(i) } : { visibility: 'hidden' }} data-shown={leftOf.has(i) || undefined}>
            {f.bucket.label}
          </span>
        ))}
      </div>
      {shown && tip && (
        <div ref={tipBox} className="kt-stats-tooltip" role="tooltip" data-testid="statistics-tooltip" style={{ width: TOOLTIP_WIDTH, left: place?.left ?? tip.x, top: place?.top ?? tip.y, visibility: place ? 'visible' : 'hidden' }}>
          <strong>{tooltipLabel(shown.bucket, granularity, locale)}</strong>
          <div>{t('settings.statistics.working_rhythm_tooltip_runs', { count: shown.aggregate.requests })}</div>
          {averageDurationMs(shown.aggregate) !== null && <div>{t('settings.statistics.working_rhythm_tooltip_average_duration', { value: executionTime(averageDurationMs(shown.aggregate), t, locale) ?? na })}</div>}
          <div>
            {t('settings.statistics.working_rhythm_tooltip_voice', {
              runs: number.format(shown.aggregate.voiceSuccesses),
              words: voiceWords(shown.aggregate) === null ? na : number.format(voiceWords(shown.aggregate)!),
              count: voiceWords(shown.aggregate) ?? undefined,
              saved: savedSeconds(shown.aggregate) === null ? na : shortDuration(savedSeconds(shown.aggregate), t, locale),
            })}
          </div>
          <div>
            {t('settings.statistics.working_rhythm_tooltip_text', {
              runs: number.format(shown.aggregate.textSuccesses),
              chars: textChars(shown.aggregate) === null ? na : number.format(textChars(shown.aggregate)!),
              count: textChars(shown.aggregate) ?? undefined,
            })}
          </div>
        </div>
      )}
    </div>
  );
}
