// The storage view: whether and what history keeps and for how long, the disk usage, and the
// delete and clear actions with their confirmations.
import { useState } from 'react';
import { Trans, useTranslation } from 'react-i18next';
import { localizeError } from '../../../lib/errors';
import type { Settings } from '../../../lib/settings';
import { history_clear, history_delete_content } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { Button, Section, Select, SettingsRow, Switch } from '../../../ui/controls';
import type { UpdateSettings } from '../frame';
import { ConfirmDialog } from './ConfirmDialog';
import { dateText, diskScale, MODES, RETENTION_DAYS, sizeText } from './format';
import { useRetention, type Diary } from './useHistory';

type Kind = 'audio' | 'text' | 'clear';

export function StorageView({ diary, settings, updateSettings }: { diary: Diary; settings: Settings; updateSettings: UpdateSettings }) {
  const { t, i18n } = useTranslation();
  const locale = i18n.language;
  const retention = useRetention(settings.historyRetentionDays, updateSettings);
  const [dialog, setDialog] = useState<{ kind: Kind; busy: boolean; error: string | null } | null>(null);
  const { stats, statsError } = diary;
  const total = stats ? stats.audioBytes + stats.textBytes : 0;
  const scale = diskScale(total, locale);
  const noEntries = !stats || stats.entries === 0;
  const days = (count: number) => t('settings.history.days', { count });
  const shownDays = retention.pending ?? settings.historyRetentionDays;

  const confirm = () => {
    if (!dialog) return;
    setDialog({ ...dialog, busy: true, error: null });
    const call = dialog.kind === 'clear' ? history_clear() : history_delete_content(dialog.kind);
    call.then(
      () => {
        setDialog(null);
        diary.readSide();
      },
      (e: unknown) => {
        setDialog((d) => (d ? { ...d, busy: false, error: localizeError(errorText(e), t) } : d));
        diary.readSide();
      },
    );
  };

  return (
    <div className="kt-hist-storage" data-testid="history-storage">
      <Section title={t('settings.history.section_record')}>
        <SettingsRow
          label={t('settings.history.enabled')}
          second={t('settings.history.enabled_sub')}
          control={<Switch checked={settings.historyEnabled} label={t('settings.history.enabled')} testId="history-enabled" onClick={() => updateSettings({ historyEnabled: !settings.historyEnabled })} />}
        />
        <SettingsRow label={t('settings.history.mode')} second={t('settings.history.mode_sub')} />
        <div className="kt-hist-modes" role="radiogroup" aria-label={t('settings.history.mode')} data-testid="history-mode">
          {MODES.map((mode) => (
            <label key={mode} className="kt-hist-mode">
              <input type="radio" name="history-mode" value={mode} checked={settings.historyMode === mode} onChange={() => updateSettings({ historyMode: mode })} />
              <span>
                <strong>{t(`settings.history.modes.${mode}.title`)}</strong>
                <span className="kt-row-second">{t(`settings.history.modes.${mode}.desc`)}</span>
              </span>
            </label>
          ))}
        </div>
        <SettingsRow
          label={t('settings.history.retention')}
          second={t('settings.history.retention_sub')}
          control={
            <span data-testid="history-retention">
              <Select
                aria-label={t('settings.history.retention')}
                value={String(shownDays)}
                options={RETENTION_DAYS.map((d) => ({ value: String(d), label: days(d) }))}
                onChange={(v) => retention.choose(Number(v))}
              />
            </span>
          }
        />
        {retention.state.kind === 'confirm' && (
          <div className="kt-hist-notice kt-hist-tone-danger" role="alert" data-testid="history-shrink-warning">
            <span>
              <Trans
                i18nKey="settings.history.shrink_warning"
                count={retention.state.preview.entries}
                values={{ date: dateText(retention.state.preview.olderThanMs, locale), size: sizeText(retention.state.preview.bytes, locale) }}
                components={{ b: <b /> }}
              />
            </span>
            <span className="kt-hist-notice-buttons">
              <Button size="sm" onClick={retention.keep} data-testid="history-shrink-keep">
                {t('settings.history.shrink_keep', { days: days(settings.historyRetentionDays) })}
              </Button>
              <Button size="sm" variant="danger" onClick={retention.apply} data-testid="history-shrink-apply">
                {t('settings.history.shrink_apply')}
              </Button>
            </span>
          </div>
        )}
        {retention.state.kind === 'failed' && (
          <div className="kt-hist-notice kt-hist-tone-warn" role="alert" data-testid="history-preview-failed">
            {t('settings.history.preview_failed', { reason: localizeError(retention.state.reason, t) })}
          </div>
        )}
      </Section>
      <Section
        title={
          <>
            {t('settings.history.section_data')}
            {stats && stats.entries > 0 && stats.firstAtMs !== null && (
              <span className="kt-hist-note"> {t('settings.history.data_summary', { count: stats.entries, date: dateText(stats.firstAtMs, locale) })}</span>
            )}
          </>
        }
      >
        <SettingsRow
          label={t('settings.history.disk')}
          second={statsError ? localizeError(statsError, t) : !stats ? t('settings.history.loading') : undefined}
          control={<span data-testid="history-disk-total">{stats ? sizeText(total, locale) : '—'}</span>}
        />
        {scale && stats && (
          <div className="kt-hist-usage" data-testid="history-usage">
            <div className="kt-hist-bar" role="img" aria-label={sizeText(total, locale)}>
              <span className="kt-hist-bar-fill" style={{ width: `${scale.fill * 100}%` }} data-fill={scale.fill.toFixed(3)}>
                <span className="kt-hist-bar-audio" style={{ width: `${total > 0 ? (stats.audioBytes / total) * 100 : 0}%` }} />
              </span>
            </div>
            <div className="kt-hist-scale" data-testid="history-scale">
              {scale.labels.map((label, i) => (
                <span key={i}>{label}</span>
              ))}
            </div>
            <div className="kt-hist-legend">
              <span className="kt-hist-legend-audio">{t('settings.history.legend_audio', { size: sizeText(stats.audioBytes, locale) })}</span>
              <span className="kt-hist-legend-text">{t('settings.history.legend_text', { size: sizeText(stats.textBytes, locale) })}</span>
            </div>
          </div>
        )}
        <SettingsRow
          label={t('settings.history.delete_some')}
          second={t('settings.history.delete_some_sub')}
          control={
            <span className="kt-hist-buttons">
              <Button variant="danger" size="sm" disabled={noEntries} onClick={() => setDialog({ kind: 'audio', busy: false, error: null })} data-testid="history-delete-audio">
                {t('settings.history.delete_audio')}
              </Button>
              <Button variant="danger" size="sm" disabled={noEntries} onClick={() => setDialog({ kind: 'text', busy: false, error: null })} data-testid="history-delete-text">
                {t('settings.history.delete_text')}
              </Button>
            </span>
          }
        />
      </Section>
      <Section>
        <SettingsRow
          label={t('settings.history.clear')}
          second={t('settings.history.clear_sub')}
          control={
            <Button variant="danger" size="sm" disabled={noEntries} onClick={() => setDialog({ kind: 'clear', busy: false, error: null })} data-testid="history-clear">
              {t('settings.history.clear_button')}
            </Button>
          }
        />
      </Section>
      {dialog && stats && (
        <ConfirmDialog
          title={t(`settings.history.dialog.${dialog.kind}.title`)}
          cancelLabel={t('settings.history.dialog.cancel')}
          confirmLabel={t(`settings.history.dialog.${dialog.kind}.confirm`)}
          busy={dialog.busy}
          error={dialog.error}
          onCancel={() => setDialog(null)}
          onConfirm={confirm}
          testId="history-dialog"
        >
          {t(`settings.history.dialog.${dialog.kind}.body`, { count: stats.entries, audio: sizeText(stats.audioBytes, locale), total: sizeText(total, locale) })}
          {t(`settings.history.dialog.${dialog.kind}.note`)}
        </ConfirmDialog>
      )}
    </div>
  );
}
