// The diary: notices, the search and filter toolbar, the day-grouped table with its endless
// scroll, and the footer.
import { Fragment, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { localizeError } from '../../../lib/errors';
import { recordedScenarioName } from '../../../lib/scenarios';
import { history_retry_save } from '../../../shell/commands';
import { Button, EmptyState } from '../../../ui/controls';
import type { Settings } from '../../../lib/settings';
import { appHue, dayHeader, durationText, entryStatus, localDayKey, sizeText, timeText } from './format';
import { appLabel, type ListItem } from './records';
import type { Diary as DiaryState } from './useHistory';

export function StatusMark({ tone, label }: { tone: string; label: string }) {
  return (
    <span className={`kt-hist-status kt-hist-tone-${tone}`} data-tone={tone}>
      {tone === 'busy' ? <span className="kt-spinner" aria-hidden="true" /> : <span className="kt-hist-dot" aria-hidden="true" />}
      {label}
    </span>
  );
}

function AppCell({ item }: { item: ListItem }) {
  const { t } = useTranslation();
  const label = appLabel(item.app);
  const name = label ?? t('settings.history.diary.unknown_app');
  const style = label ? { background: `hsl(${appHue(item.appKey)} 55% 45%)` } : undefined;
  // One line that ends in an ellipsis when the column is too narrow; the whole name is the
  // tooltip.
  return (
    <span className="kt-hist-app">
      <span className={`kt-hist-tile${label ? '' : ' kt-hist-tile-unknown'}`} style={style} aria-hidden="true">
        {label ? [...label][0]!.toUpperCase() : '?'}
      </span>
      <span className="kt-hist-app-name" title={name}>
        {name}
      </span>
    </span>
  );
}

function TextCell({ item }: { item: ListItem }) {
  const { t } = useTranslation();
  if (item.status === 'empty_stt') return <em>{t('settings.history.diary.empty_stt')}</em>;
  if (item.stored.text) return <span>{item.preview || '—'}</span>;
  return <em>{t('settings.history.diary.voice_only_text')}</em>;
}

function Picker({ label, value, options, onChange, testId }: { label: string; value: string; options: { value: string; label: string }[]; onChange: (value: string) => void; testId: string }) {
  const active = value !== (options[0]?.value ?? '');
  const chosen = options.find((o) => o.value === value)?.label ?? options[0]?.label ?? '';
  return (
    <label className={`kt-hist-filter${active ? ' kt-hist-filter-active' : ''}`} data-active={active || undefined}>
      <span aria-hidden="true">
        {label}: {chosen}
      </span>
      <select aria-label={label} value={value} onChange={(e) => onChange(e.target.value)} data-testid={testId}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

export function DiaryView({ diary, settings, onOpen, onEnable, scrollArea }: { diary: DiaryState; settings: Settings; onOpen: (id: string) => void; onEnable: () => void; scrollArea: React.RefObject<HTMLDivElement | null> }) {
  const { t, i18n } = useTranslation();
  const locale = i18n.language;
  const { list, status, stats, filters, query } = diary;
  const [retrying, setRetrying] = useState(false);
  const marker = useRef<HTMLDivElement>(null);
  const modeTitle = t(`settings.history.modes.${settings.historyMode}.title`).toLowerCase();
  const daysText = t('settings.history.days', { count: settings.historyRetentionDays });

  useEffect(() => {
    const target = marker.current;
    if (!target || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) void diary.loadMore();
    }, { root: scrollArea.current });
    observer.observe(target);
    return () => observer.disconnect();
  }, [diary.loadMore, scrollArea, list.items.length, list.nextCursor]);

  const retrySave = () => {
    setRetrying(true);
    history_retry_save()
      .catch(() => {})
      .finally(() => {
        setRetrying(false);
        diary.readSide();
      });
  };

  const appOptions = [{ value: '', label: t('settings.history.diary.all_apps') }, ...filters.apps.map((a) => ({ value: a.key, label: `${a.name ?? t('settings.history.diary.unknown_app')} (${a.count})` }))];
  const scenarioOptions = [{ value: '', label: t('settings.history.diary.all_scenarios') }, ...filters.scenarios.map((s) => ({ value: s.id, label: `${recordedScenarioName(s.id, s.title, [], t)} (${s.count})` }))];
  const filtered = query.text !== null || query.app !== null || query.scenario !== null;

  let body;
  if (!settings.historyEnabled) {
    body = (
      <EmptyState
        title={t('settings.history.diary_off')}
        description={t('settings.history.diary_off_hint', { mode: modeTitle, days: daysText })}
        action={
          <Button variant="primary" onClick={onEnable} data-testid="history-enable">
            {t('settings.history.diary.enable')}
          </Button>
        }
      />
    );
  } else if (!list.shown && list.error) {
    body = (
      <EmptyState
        title={t('settings.history.diary.load_failed')}
        description={localizeError(list.error, t)}
        action={
          <Button onClick={diary.retry} data-testid="history-list-retry">
            {t('settings.history.diary.retry')}
          </Button>
        }
      />
    );
  } else if (!list.shown) {
    body = (
      <div className="kt-hist-loading" role="status" aria-label={t('settings.history.diary.loading_label')}>
        <span className="kt-spinner" aria-hidden="true" />
      </div>
    );
  } else if (list.items.length === 0) {
    body = filtered ? (
      <EmptyState
        title={t('settings.history.diary.not_found_title')}
        description={
          <>
            {query.text !== null ? t('settings.history.diary.not_found_query', { query: query.text }) : t('settings.history.diary.not_found_filters')}
            {query.text !== null && list.textlessExcluded > 0 && <> {t('settings.history.diary.textless_excluded', { count: list.textlessExcluded })}</>}
          </>
        }
        action={
          <Button onClick={diary.resetFilters} data-testid="history-reset">
            {t('settings.history.diary.reset')}
          </Button>
        }
      />
    ) : (
      <EmptyState title={t('settings.history.diary_empty')} description={t('settings.history.diary.empty_hint')} />
    );
  } else {
    const now = Date.now();
    let lastDay = '';
    body = (
      <table className="kt-hist-table" data-testid="history-table">
        <colgroup>
          <col className="kt-col-time" />
          <col className="kt-col-app" />
          <col />
          <col className="kt-col-scenario" />
          <col className="kt-col-duration" />
          <col className="kt-col-status" />
        </colgroup>
        <thead>
          <tr>
            <th>{t('settings.history.diary.col_time')}</th>
            <th>{t('settings.history.diary.col_app')}</th>
            <th>{t('settings.history.diary.col_text')}</th>
            <th>{t('settings.history.diary.col_scenario')}</th>
            <th className="kt-num">{t('settings.history.diary.col_duration')}</th>
            <th>{t('settings.history.diary.col_status')}</th>
          </tr>
        </thead>
        <tbody>
          {list.items.map((item) => {
            const dayKey = localDayKey(item.startedAtMs);
            const header = dayKey !== lastDay ? dayHeader(item.startedAtMs, now, locale) : null;
            lastDay = dayKey;
            const status = entryStatus(item.status);
            return (
              <Fragment key={item.id}>
                {header && (
                  <tr className="kt-hist-day" data-testid="history-day">
                    <th colSpan={6}>{header.kind === 'date' ? header.text : t(`settings.history.diary.${header.kind}`)}</th>
                  </tr>
                )}
                <tr className="kt-hist-row" data-testid="history-row" data-id={item.id} tabIndex={0} role="button" onClick={() => onOpen(item.id)} onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && onOpen(item.id)}>
                  <td>{timeText(item.startedAtMs, locale)}</td>
                  <td>
                    <AppCell item={item} />
                  </td>
                  <td className="kt-hist-text">
                    <TextCell item={item} />
                  </td>
                  <td className="kt-hist-wrap">{item.scenario ? recordedScenarioName(item.scenario.id, item.scenario.title, [], t) : '—'}</td>
                  <td className="kt-num">{durationText(item.durationMs)}</td>
                  <td className="kt-hist-wrap">
                    <StatusMark tone={status.tone} label={t(status.label)} />
                  </td>
                </tr>
              </Fragment>
            );
          })}
        </tbody>
      </table>
    );
  }

  return (
    <div className="kt-hist-diary" data-testid="history-diary">
      {status?.lastWriteError != null && (
        <div className="kt-hist-notice kt-hist-tone-warn" role="alert">
          {t('settings.history.diary.save_failed')}
          <Button size="sm" disabled={retrying} onClick={retrySave} data-testid="history-retry-save">
            {t('settings.history.diary.retry')}
          </Button>
        </div>
      )}
      {status && !status.indexReady && <div className="kt-hist-notice kt-hist-tone-warn">{t('settings.history.diary.index_unavailable')}</div>}
      {status && status.corrupted > 0 && <div className="kt-hist-notice kt-hist-tone-warn">{t('settings.history.diary.corrupted', { count: status.corrupted })}</div>}
      <div className="kt-hist-toolbar">
        <input
          type="search"
          className="kt-input kt-hist-search"
          placeholder={t('settings.history.diary.search_placeholder')}
          aria-label={t('settings.history.diary.search_label')}
          value={diary.field}
          onChange={(e) => diary.setField(e.target.value)}
          data-testid="history-search"
        />
        <Picker label={t('settings.history.diary.app')} value={query.app ?? ''} options={appOptions} onChange={(v) => diary.setApp(v === '' ? null : v)} testId="history-filter-app" />
        <Picker label={t('settings.history.diary.scenario')} value={query.scenario ?? ''} options={scenarioOptions} onChange={(v) => diary.setScenario(v === '' ? null : v)} testId="history-filter-scenario" />
      </div>
      <div className="kt-hist-scroll" ref={scrollArea} data-testid="history-scroll">
        {body}
        {list.shown && list.error && list.items.length > 0 && (
          <div className="kt-hist-alert" role="alert">
            {localizeError(list.error, t)}
            <Button size="sm" onClick={() => void diary.loadMore()}>
              {t('settings.history.diary.retry')}
            </Button>
          </div>
        )}
        <div ref={marker} className="kt-hist-marker" data-testid="history-marker" />
      </div>
      <footer className="kt-hist-footer" data-testid="history-footer">
        {settings.historyEnabled && !list.shown && list.loading
          ? t('settings.history.diary.footer_loading')
          : [
              stats ? `${t('settings.history.diary.footer_count', { count: stats.entries })} · ${sizeText(stats.audioBytes + stats.textBytes, locale)}` : null,
              `${modeTitle} · ${daysText}`,
              t('settings.history.diary.footer_hint'),
            ]
              .filter(Boolean)
              .join(' · ')}
      </footer>
    </div>
  );
}
