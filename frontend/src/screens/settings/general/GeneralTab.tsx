// The general tab: start-up and taskbar, bar snapping, delivery, language and theme, network
// time-outs, logs and the factory reset, under the notices of settings sections restored at load.
import { useEffect, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { Settings } from '../../../lib/settings';
import { open_logs_folder } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { useHealth } from '../../../shell/health';
import { applyLanguage } from '../../../shell/language';
import { logger } from '../../../shell/logger';
import { Button, PageHeader, Section, SegmentedTabs, Select, SettingsRow, Switch } from '../../../ui/controls';
import { ChoiceRow, Swatches } from '../controls';
import type { SettingsTabProps, UpdateSettings } from '../frame';
import { resetAllSettings } from './reset';
import { committedTimeout, TIMEOUT_FIELDS, typedTimeout, withTimeout, type TimeoutField } from './timeouts';

type Toggle = 'launchAtLogin' | 'hideFromDock' | 'snapEnabled' | 'typingDelivery';

const ACCENTS = ['theme', 'blue', 'teal', 'orange', 'pink', 'violet'] as const;
const LOG_LEVELS = ['error', 'info', 'debug', 'trace'] as const;

function ToggleRow({ name, label, hint, settings, updateSettings }: { name: Toggle; label: string; hint?: string; settings: Settings; updateSettings: UpdateSettings }) {
  const value = settings[name];
  return <SettingsRow label={label} second={hint} control={<Switch checked={value} label={label} testId={`general-${name}`} onClick={() => updateSettings({ [name]: !value })} />} />;
}

function TimeoutRow({ field, settings, updateSettings }: { field: TimeoutField; settings: Settings; updateSettings: UpdateSettings }) {
  const { t } = useTranslation();
  const stored = settings.networkTimeouts[field.member];
  const [text, setText] = useState(String(stored));
  const [editing, setEditing] = useState(false);
  useEffect(() => {
    if (!editing) setText(String(stored));
  }, [stored, editing]);
  const take = (value: number | null) => {
    if (value !== null && value !== stored) updateSettings((current) => withTimeout(current.networkTimeouts, field.member, value));
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') event.currentTarget.blur();
  };
  return (
    <SettingsRow
      label={t(field.label)}
      second={t(field.hint)}
      control={
        <span className="kt-timeout">
          <input
            className="kt-input kt-timeout-input"
            inputMode="numeric"
            aria-label={t(field.label)}
            data-testid={`general-timeout-${field.member}`}
            value={text}
            onFocus={() => setEditing(true)}
            onChange={(event) => {
              setText(event.target.value);
              take(typedTimeout(event.target.value, field));
            }}
            onBlur={(event) => {
              setEditing(false);
              const value = committedTimeout(event.target.value, field);
              take(value);
              setText(String(value ?? stored));
            }}
            onKeyDown={onKeyDown}
          />
          <span className="kt-muted">{t('settings.general.timeouts.seconds')}</span>
        </span>
      }
    />
  );
}

function ResetButton({ suspendSaving, resumeSaving }: Pick<SettingsTabProps, 'suspendSaving' | 'resumeSaving'>) {
  const { t } = useTranslation();
  const [armed, setArmed] = useState(false);
  const [busy, setBusy] = useState(false);
  const press = async () => {
    if (!armed) {
      setArmed(true);
      return;
    }
    setBusy(true);
    const reset = await resetAllSettings(suspendSaving, resumeSaving);
    setBusy(false);
    if (!reset) setArmed(false);
  };
  return (
    <Button variant="danger" className={armed ? 'kt-button-pending' : undefined} data-pending={armed || undefined} data-testid="general-reset" loading={busy} onClick={() => void press()} onBlur={() => !busy && setArmed(false)}>
      {armed ? t('settings.general.confirm_reset') : t('settings.general.reset')}
    </Button>
  );
}

function Basic({ settings, updateSettings }: SettingsTabProps) {
  const { t } = useTranslation();
  const chooseLanguage = (uiLanguage: string) => {
    updateSettings({ uiLanguage });
    applyLanguage(uiLanguage).catch((e: unknown) => logger.warn(`failed to switch the interface language: ${errorText(e)}`));
  };
  const rows = { settings, updateSettings };
  return (
    <>
      <Section title={t('settings.general.section_startup')}>
        <ToggleRow name="launchAtLogin" label={t('settings.general.launch_at_login')} hint={t('settings.general.launch_at_login_sub')} {...rows} />
        <ToggleRow name="hideFromDock" label={t('settings.general.hide_from_dock')} {...rows} />
        <ToggleRow name="snapEnabled" label={t('settings.general.snap_enabled')} hint={t('settings.general.snap_enabled_sub')} {...rows} />
      </Section>
      <Section title={t('settings.general.section_output')}>
        <ToggleRow name="typingDelivery" label={t('settings.general.typing_delivery')} hint={t('settings.general.typing_delivery_sub')} {...rows} />
      </Section>
      <Section title={t('settings.general.section_appearance')}>
        <SettingsRow
          label={t('settings.general.ui_language_label')}
          control={
            <Select
              aria-label={t('settings.general.ui_language_label')}
              value={settings.uiLanguage === '' ? 'auto' : settings.uiLanguage}
              options={['auto', 'ru', 'en'].map((value) => ({ value, label: t(`settings.general.ui_language_${value}`) }))}
              onChange={chooseLanguage}
            />
          }
        />
        <ChoiceRow
          label={t('settings.general.theme_accent')}
          testId="general-appearance"
          value={settings.appearance}
          choices={['system', 'light', 'dark'].map((value) => ({ value, label: t(`settings.general.appearance_${value}`) }))}
          onChange={(appearance) => updateSettings({ appearance })}
        />
        <SettingsRow
          label={t('settings.general.accent_color')}
          control={
            <Swatches
              label={t('settings.general.accent_color')}
              testId="general-accent"
              value={settings.accentColor}
              choices={ACCENTS.map((value) => ({ value, label: t(value === 'theme' ? 'settings.general.accent_theme' : `settings.general.accents.${value}`) }))}
              onChange={(accentColor) => updateSettings({ accentColor })}
            />
          }
        />
        <ChoiceRow
          label={t('settings.general.theme_style')}
          testId="general-theme-style"
          value={settings.themeStyle}
          choices={['classic', 'brut', 'gloss'].map((value) => ({ value, label: t(`settings.general.theme_${value}`) }))}
          onChange={(themeStyle) => updateSettings({ themeStyle })}
        />
      </Section>
    </>
  );
}

function Advanced({ settings, updateSettings, suspendSaving, resumeSaving }: SettingsTabProps) {
  const { t } = useTranslation();
  const openLogs = () => open_logs_folder().catch((e: unknown) => logger.error(`Failed to open logs folder: ${errorText(e)}`));
  return (
    <>
      <Section title={t('settings.general.timeouts.title')}>
        <p className="kt-muted kt-section-note">{t('settings.general.timeouts.description')}</p>
        {TIMEOUT_FIELDS.map((field) => (
          <TimeoutRow key={field.member} field={field} settings={settings} updateSettings={updateSettings} />
        ))}
      </Section>
      <Section title={t('settings.general.section_logs')}>
        <ChoiceRow
          label={t('settings.general.log_level_label')}
          hint={t('settings.general.log_level_sub')}
          testId="general-log-level"
          value={settings.logLevel}
          choices={LOG_LEVELS.map((value) => ({ value, label: t(`settings.general.log_levels.${value}`) }))}
          onChange={(logLevel) => updateSettings({ logLevel })}
        />
        <SettingsRow
          label={t('settings.general.app_logs')}
          second={t('settings.general.app_logs_sub')}
          control={
            <Button data-testid="general-open-logs" onClick={() => void openLogs()}>
              {t('settings.general.open_logs_folder')}
            </Button>
          }
        />
      </Section>
      <Section title={t('settings.general.section_reset')}>
        <SettingsRow label={t('settings.general.reset_all')} second={t('settings.general.reset_all_sub')} control={<ResetButton suspendSaving={suspendSaving} resumeSaving={resumeSaving} />} />
      </Section>
    </>
  );
}

export function GeneralTab(props: SettingsTabProps) {
  const { t } = useTranslation();
  const { settingsRecovery } = useHealth();
  const [subTab, setSubTab] = useState<'basic' | 'advanced'>('basic');
  return (
    <div className="kt-tab-screen" data-testid="general-tab">
      {settingsRecovery.map((entry, i) => (
        <div key={`${entry.source ?? ''}-${i}`} className="kt-notice kt-notice-warning" role="alert" data-testid="general-recovery-notice">
          {t('settings.general.section_recovery_title')} — {t('settings.general.section_recovery_detail', { section: entry.source ?? '' })}
        </div>
      ))}
      <PageHeader title={t('settings.tabs.general')}>
        <SegmentedTabs
          items={[
            { id: 'basic', label: t('settings.general.subtab_basic') },
            { id: 'advanced', label: t('settings.general.subtab_advanced') },
          ]}
          value={subTab}
          onChange={(id) => setSubTab(id === 'advanced' ? 'advanced' : 'basic')}
        />
      </PageHeader>
      {subTab === 'basic' ? <Basic {...props} /> : <Advanced {...props} />}
    </div>
  );
}
