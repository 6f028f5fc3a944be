// The hotkeys tab: the global bindings, the two navigation pairs and the per-scenario
// shortcuts, each entered with a recorder, under the registration health of their group and
// the conflicts found in the working copies.
import { useTranslation } from 'react-i18next';
import { localizeError } from '../../../lib/errors';
import { hotkeySpelled, labelQuotedHotkeys } from '../../../lib/hotkeyLabels';
import { DEFAULT_SETTINGS } from '../../../lib/settings';
import { scenarioDisplayName } from '../../../lib/scenarios';
import type { HotkeyStatus } from '../../../shell/types';
import { Button, PageHeader, Section, SettingsRow } from '../../../ui/controls';
import { HotkeyRecorder, requestPermission } from '../../../ui/HotkeyRecorder';
import type { SettingsTabProps } from '../frame';
import { conflictParams, GLOBAL_ROWS, groupDefaults, healthNotice, NAV_SECTIONS, type Conflict, type HealthGroup, type HotkeyRow } from './rules';
import { useHotkeysTab } from './useHotkeysTab';
import './hotkeys.css';

function HealthLine({ group, status, onReset }: { group: HealthGroup; status: HotkeyStatus | undefined; onReset: () => void }) {
  const { t } = useTranslation();
  const notice = healthNotice(status, group);
  if (!notice) return null;
  const text = t(notice.key, { permission: notice.permissionLabel ? t(notice.permissionLabel) : '', detail: labelQuotedHotkeys(localizeError(notice.detail ?? '', t)) });
  return (
    <div className="kt-notice kt-notice-warning kt-hotkey-notice" role="alert" data-testid={`hotkeys-health-${group}`}>
      <span>{text}</span>
      {notice.grant && (
        <Button size="sm" onClick={() => requestPermission(notice.grant!, 'health')}>
          {t('settings.permissions.grant')}
        </Button>
      )}
      {notice.reset && (
        <Button size="sm" data-testid={`hotkeys-reset-${group}`} onClick={onReset}>
          {t('settings.hotkeys.health.reset')}
        </Button>
      )}
    </div>
  );
}

function ConflictLines({ conflicts }: { conflicts: Conflict[] }) {
  const { t } = useTranslation();
  return (
    <>
      {conflicts.map((conflict, i) => (
        <div key={`${conflict.hotkey}-${i}`} className="kt-notice kt-notice-warning" role="alert" data-testid="hotkeys-conflict">
          {t('settings.hotkeys.conflict_also_used_by', conflictParams(conflict, t, hotkeySpelled))}
        </div>
      ))}
    </>
  );
}

export function HotkeysTab({ settings, updateSettings, scenarios, scenarioOperations }: SettingsTabProps) {
  const { t } = useTranslation();
  const { conflicts, health } = useHotkeysTab(settings, scenarios);
  const reset = (group: HealthGroup) => updateSettings(groupDefaults(group));
  const row = (r: HotkeyRow) => (
    <SettingsRow
      key={r.key}
      label={t(r.label)}
      second={r.hint ? t(r.hint) : undefined}
      control={
        <HotkeyRecorder
          label={t(r.label)}
          value={settings[r.key]}
          testId={`hotkeys-${r.key}`}
          fallback={r.required ? DEFAULT_SETTINGS[r.key] : undefined}
          onChange={(spec) => updateSettings({ [r.key]: spec })}
        />
      }
    />
  );
  const bound = scenarios.filter((s) => s.hotkey !== '');
  return (
    <div className="kt-tab-screen kt-hotkeys-tab" data-testid="hotkeys-tab">
      <PageHeader title={t('settings.tabs.hotkeys')} />
      <Section title={t('settings.hotkeys.global')}>
        {GLOBAL_ROWS.map((r) => (
          <div key={r.key} className="kt-hotkey-group">
            {row(r)}
            <HealthLine group={r.group} status={health[r.group]} onReset={() => reset(r.group)} />
          </div>
        ))}
      </Section>
      <div className="kt-hotkey-columns">
        {NAV_SECTIONS.map((section) => (
          <Section key={section.group} title={t(section.title)}>
            {section.rows.map(row)}
            <HealthLine group={section.group} status={health[section.group]} onReset={() => reset(section.group)} />
          </Section>
        ))}
      </div>
      {(bound.length > 0 || conflicts.length > 0) && (
        <Section title={t('settings.hotkeys.scenario_shortcuts')}>
          {bound.map((scenario) => {
            const title = scenarioDisplayName(scenario, t) || t('settings.scenarios_tab.untitled');
            return (
              <SettingsRow
                key={scenario.id}
                label={title}
                control={<HotkeyRecorder label={title} value={scenario.hotkey} testId={`hotkeys-scenario-${scenario.id}`} onChange={(hotkey) => scenarioOperations.update({ ...scenario, hotkey })} />}
              />
            );
          })}
          <HealthLine group="scenarios" status={health.scenarios} onReset={() => undefined} />
          <ConflictLines conflicts={conflicts} />
          {bound.length > 0 && <p className="kt-muted kt-section-note">{t('settings.hotkeys.scenario_shortcuts_sub')}</p>}
        </Section>
      )}
    </div>
  );
}
