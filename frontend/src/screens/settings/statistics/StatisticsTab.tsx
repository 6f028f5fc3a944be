// The statistics tab: what Parlix did for the user in a chosen period, computed here from the
// hourly usage records.
import { useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { recordedScenarioName } from '../../../lib/scenarios';
import { useHealth } from '../../../shell/health';
import { InfoTip, PageHeader, Section } from '../../../ui/controls';
import { ScenarioIconView } from '../../../ui/ScenarioIconView';
import { Segmented } from '../controls';
import type { SettingsTabProps } from '../frame';
import {
  activeDays,
  aggregate,
  averageDurationMs,
  bucketFigures,
  comparison,
  executionTime,
  hasLegacy,
  peaks,
  periodName,
  PERIODS,
  rangeOf,
  recordsIn,
  savedSeconds,
  scenarioRows,
  shortDuration,
  successRate,
  textChars,
  TYPING_WPM,
  voiceWords,
  type Period,
} from './aggregate';
import { RhythmChart } from './Chart';
import { useStatistics, type StatisticsData } from './useStatistics';
import './statistics.css';

const LEGACY_VERSION = 'v1.9.1';

function InfoButton({ data, words, hasSuccesses }: { data: StatisticsData; words: number | null; hasSuccesses: boolean }) {
  const { t, i18n } = useTranslation();
  return (
    <InfoTip label={t('settings.statistics.info_label')} heading={t('settings.statistics.calculation_title')} testId="statistics-info">
      <div className="kt-stats-info-body">
        {hasSuccesses && <p>{words !== null ? t('settings.statistics.saved_time_hint', { words, count: words, wpm: TYPING_WPM }) : t('settings.statistics.no_voice_value')}</p>}
        <p>{t('settings.statistics.calculation_body')}</p>
        <pre>{t('settings.statistics.calculation_formula')}</pre>
        {(data.legacyFailed || hasLegacy(data.legacy)) && (
          <>
            <strong>{t('settings.statistics.legacy_title', { version: LEGACY_VERSION })}</strong>
            {data.legacyFailed ? (
              <p>{t('settings.statistics.recording_load_error')}</p>
            ) : (
              <>
                <p>{t('settings.statistics.legacy_totals', { duration: shortDuration(data.legacy!.totalSeconds, t, i18n.language), count: data.legacy!.sessionCount })}</p>
                <p>{t('settings.statistics.legacy_body', { version: LEGACY_VERSION })}</p>
              </>
            )}
          </>
        )}
      </div>
    </InfoTip>
  );
}

export function StatisticsTab({ scenarios }: SettingsTabProps) {
  const { t, i18n } = useTranslation();
  const locale = i18n.language;
  const number = new Intl.NumberFormat(locale);
  const data = useStatistics();
  const health = useHealth();
  const [period, setPeriod] = useState<Period>('7d');
  const now = Date.now();
  const computed = useMemo(() => {
    if (!data.usage) return null;
    const range = rangeOf(period, now, data.usage.detailedSinceMs);
    if (!range) return { range: null, total: aggregate([]), records: [], figures: [], compare: null };
    const records = recordsIn(data.usage.hourly, range.start, range.end);
    return { range, total: aggregate(records), records, figures: bucketFigures(range, records), compare: comparison(period, range, data.usage.hourly) };
  }, [data.usage, period, Math.floor(now / 60000)]);

  const loadingLine = data.usageFailed ? <p className="kt-hist-alert">{t('settings.statistics.scenario_load_error')}</p> : !computed ? <p className="kt-muted">{t('settings.statistics.loading')}</p> : null;
  const total = computed?.total ?? aggregate([]);
  const hasSuccesses = total.successes > 0;
  const words = voiceWords(total);
  const saved = savedSeconds(total);
  const chars = textChars(total);
  const rows = computed && hasSuccesses ? scenarioRows(computed.records, locale) : [];
  const peak = computed ? peaks(computed.figures) : { voice: null, text: null };
  const g = computed?.range?.granularity ?? 'day';
  const name = (i: number) => periodName(computed!.figures[i]!.bucket, g, locale);
  const savedAt = (i: number) => shortDuration(savedSeconds(computed!.figures[i]!.aggregate), t, locale);
  const charsAt = (i: number) => textChars(computed!.figures[i]!.aggregate) ?? 0;
  let peakSentence: string | null = null;
  if (peak.voice !== null && peak.text !== null) {
    peakSentence =
      peak.voice === peak.text
        ? t('settings.statistics.peak_shared', { period: name(peak.voice), saved: savedAt(peak.voice), chars: charsAt(peak.text), count: charsAt(peak.text) })
        : t('settings.statistics.peak_split', { voicePeriod: name(peak.voice), saved: savedAt(peak.voice), textPeriod: name(peak.text), chars: charsAt(peak.text), count: charsAt(peak.text) });
  } else if (peak.voice !== null) peakSentence = t('settings.statistics.peak_voice_only', { period: name(peak.voice), saved: savedAt(peak.voice) });
  else if (peak.text !== null) peakSentence = t('settings.statistics.peak_text_only', { period: name(peak.text), chars: charsAt(peak.text), count: charsAt(peak.text) });
  const compare = computed?.compare ?? null;
  const percent = compare ? t('settings.statistics.success_rate', { value: number.format(compare.percent) }) : '';

  return (
    <div className="kt-tab-screen kt-stats" data-testid="statistics-tab">
      <PageHeader title={t('settings.tabs.statistics')}>
        <Segmented<Period>
          label={t('settings.statistics.period_label')}
          value={period}
          testId="statistics-period"
          choices={PERIODS.map((p) => ({ value: p, label: t(`settings.statistics.period_${p}`) }))}
          onChange={setPeriod}
        />
      </PageHeader>
      {health.statsCorruption && (
        <div className="kt-hist-notice kt-hist-tone-warn" role="alert" data-testid="statistics-corruption">
          {t('settings.statistics.corruption_title')} — {t('settings.statistics.corruption_detail', { path: (health.statsCorruption as { backupPath?: string; path?: string }).backupPath ?? health.statsCorruption.path ?? '' })}
        </div>
      )}
      <Section>
        <div className="kt-stats-summary" data-testid="statistics-summary">
          {data.usageFailed ? (
            <p className="kt-hist-alert">
              {t('settings.statistics.scenario_load_error')} <InfoButton data={data} words={words} hasSuccesses={false} />
            </p>
          ) : !computed ? (
            <p className="kt-muted">{t('settings.statistics.loading')}</p>
          ) : hasSuccesses ? (
            <>
              <p className="kt-stats-headline" data-testid="statistics-headline">
                {t('settings.statistics.headline', { count: total.successes })} <InfoButton data={data} words={words} hasSuccesses />
              </p>
              <p className="kt-muted">{t('settings.statistics.support')}</p>
              <div className="kt-stats-figures">
                <div className="kt-stats-figure">
                  <span className="kt-muted">{t('settings.statistics.successful_requests')}</span>
                  <strong data-testid="statistics-successes">{number.format(total.successes)}</strong>
                  <span className="kt-muted" data-testid="statistics-comparison">
                    {compare?.kind === 'more'
                      ? t('settings.statistics.comparison_more_short', { value: percent })
                      : compare?.kind === 'less'
                        ? t('settings.statistics.comparison_less_short', { value: percent })
                        : compare?.kind === 'same'
                          ? t('settings.statistics.comparison_same_short')
                          : ''}
                  </span>
                </div>
                <div className="kt-stats-figure kt-stats-accent">
                  <span className="kt-muted">{t('settings.statistics.saved_time')}</span>
                  <strong data-testid="statistics-saved">{shortDuration(saved, t, locale)}</strong>
                  <span className="kt-muted">{words === null ? t('settings.statistics.no_voice_value') : t('settings.statistics.saved_time_short', { wpm: TYPING_WPM })}</span>
                </div>
                <div className="kt-stats-figure">
                  <span className="kt-muted">{t('settings.statistics.processed_characters')}</span>
                  <strong data-testid="statistics-chars">{number.format(chars ?? 0)}</strong>
                  <span className="kt-muted">{t('settings.statistics.active_days', { count: activeDays(computed.records) })}</span>
                </div>
              </div>
            </>
          ) : (
            <>
              <p className="kt-stats-headline" data-testid="statistics-no-activity">
                {t('settings.statistics.no_activity_title')} <InfoButton data={data} words={words} hasSuccesses={false} />
              </p>
              <p className="kt-muted">{t('settings.statistics.no_activity_body')}</p>
            </>
          )}
        </div>
      </Section>
      <Section title={t('settings.statistics.working_rhythm_title')}>
        {loadingLine ?? (computed && computed.figures.some((f) => f.aggregate.successes > 0) ? (
          <>
            <RhythmChart figures={computed.figures} granularity={g} />
            {peakSentence && (
              <p className="kt-stats-peak" data-testid="statistics-peak">
                {peakSentence}
              </p>
            )}
          </>
        ) : (
          <p className="kt-muted">{t('settings.statistics.no_rhythm')}</p>
        ))}
      </Section>
      <Section>
        {loadingLine ??
          (rows.length === 0 ? (
            <p className="kt-muted">{t('settings.statistics.no_scenarios')}</p>
          ) : (
            <table className="kt-stats-table" aria-label={t('settings.statistics.scenario_table_label')} data-testid="statistics-table">
              <thead>
                <tr>
                  <th>{t('settings.statistics.scenario')}</th>
                  <th className="kt-num">{t('settings.statistics.requests')}</th>
                  <th className="kt-num">{t('settings.statistics.results')}</th>
                  <th className="kt-num">{t('settings.statistics.average_duration')}</th>
                  <th>{t('settings.statistics.result')}</th>
                </tr>
              </thead>
              <tbody>
                {rows.map((row) => {
                  const voice = row.source === 'voice';
                  const icon = scenarios.find((s) => s.id === row.scenarioId)?.icon ?? (voice ? 'mic' : 'type');
                  const rowSaved = savedSeconds(row.aggregate);
                  const rowChars = textChars(row.aggregate);
                  return (
                    <tr key={`${row.scenarioId}\u0000${row.title}\u0000${row.source}`} data-testid="statistics-row">
                      <td>
                        <span className={`kt-stats-icon ${voice ? 'kt-stats-tint-voice' : 'kt-stats-tint-text'}`}>
                          <ScenarioIconView name={icon} size={14} />
                        </span>{' '}
                        {recordedScenarioName(row.scenarioId, row.title, scenarios, t)}
                      </td>
                      <td className="kt-num">{number.format(row.aggregate.requests)}</td>
                      <td className="kt-num">
                        {number.format(row.aggregate.successes)} <span className="kt-muted">{t('settings.statistics.success_rate', { value: successRate(row.aggregate) ?? 0 })}</span>
                      </td>
                      <td className="kt-num">{executionTime(averageDurationMs(row.aggregate), t, locale) ?? '—'}</td>
                      <td>
                        {voice
                          ? rowSaved !== null
                            ? t('settings.statistics.voice_value', { saved: shortDuration(rowSaved, t, locale) })
                            : t('settings.statistics.value_unavailable')
                          : rowChars !== null
                            ? t('settings.statistics.text_value', { chars: rowChars, count: rowChars })
                            : t('settings.statistics.value_unavailable')}
                      </td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          ))}
      </Section>
    </div>
  );
}
