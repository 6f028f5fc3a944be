// The updates tab: automatic checks, their interval and channel, and the manual check.
import { useTranslation } from 'react-i18next';
import { Button, PageHeader, Section, SettingsRow, Switch } from '../../../ui/controls';
import { useUpdateCheck } from '../../update/updateCheck';
import { localizeError } from '../../../lib/errors';
import { ChoiceRow } from '../controls';
import type { SettingsTabProps } from '../frame';
import { activeInterval, channelChange, INTERVALS, lastCheckedText, statusRow } from './rows';

export function UpdatesTab({ settings, updateSettings }: SettingsTabProps) {
  const { t, i18n } = useTranslation();
  const check = useUpdateCheck();
  const row = statusRow(check);
  const checking = check.status === 'checking';
  const lastChecked = lastCheckedText(settings.lastUpdateCheckAt, i18n.language);
  return (
    <div className="kt-tab-screen" data-testid="updates-tab">
      <PageHeader title={t('settings.tabs.updates')} />
      <Section title={t('settings.updates.section_auto')}>
        <SettingsRow
          label={t('settings.updates.auto_check')}
          second={t('settings.updates.auto_check_sub')}
          control={
            <Switch
              checked={settings.autoUpdateCheckEnabled}
              label={t('settings.updates.auto_check')}
              testId="updates-auto-check"
              onClick={() => updateSettings({ autoUpdateCheckEnabled: !settings.autoUpdateCheckEnabled })}
            />
          }
        />
        <ChoiceRow
          label={t('settings.updates.interval')}
          hint={t('settings.updates.interval_sub')}
          testId="updates-interval"
          value={activeInterval(settings.autoUpdateCheckIntervalSecs)}
          choices={INTERVALS.map((value) => ({ value: value as number, label: t('settings.updates.interval_hours', { count: value / 3600 }) }))}
          onChange={(autoUpdateCheckIntervalSecs) => updateSettings({ autoUpdateCheckIntervalSecs })}
        />
        <ChoiceRow
          label={t('settings.updates.channel')}
          hint={t('settings.updates.channel_sub')}
          testId="updates-channel"
          value={settings.updateChannel}
          choices={[
            { value: 'stable', label: t('settings.updates.channel_stable') },
            { value: 'beta', label: t('settings.updates.channel_beta') },
          ]}
          onChange={(choice) => updateSettings(channelChange(choice))}
        />
      </Section>
      <Section title={t('settings.updates.section_manual')}>
        <SettingsRow label={t('settings.updates.current_version')} control={<span data-testid="updates-current-version">{check.appVersion ?? ''}</span>} />
        <SettingsRow
          label={t('settings.updates.last_checked')}
          second={lastChecked ?? t('settings.updates.never_checked')}
          control={
            <Button data-testid="updates-check-now" disabled={checking} onClick={() => void check.checkNow()}>
              {t('settings.updates.check_now')}
            </Button>
          }
        />
        <div className={`kt-update-status-row${row.hasUpdate ? ' kt-has-update' : ''}`} data-has-update={row.hasUpdate || undefined}>
          <SettingsRow label={t('settings.updates.status')} control={<span data-testid="updates-status">{row.key ? t(row.key, row.params) : localizeError(row.text ?? '', t)}</span>} />
        </div>
      </Section>
    </div>
  );
}
