// The settings window's content while it is visible: title bar with the save status, sidebar,
// the active tab's pane, the recovery banner and the unsaved-providers dialog.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { AccentContext, useTheme } from '../../shell/theme';
import { DragRegion, TrafficLights, useWindowCorners } from '../../shell/window';
import { Button } from '../../ui/controls';
import type { CloseRequests } from './closeRequests';
import type { TabId } from './frame';
import { statusLine } from './status';
import { numberedZones, ONBOARDING, TAB_BADGES, TAB_SCREENS } from './tabs';
import { useSettingsWindow, type DialogMode } from './useSettingsWindow';

const ZONES = numberedZones();

function TitleStatus({ model }: { model: ReturnType<typeof useSettingsWindow> }) {
  const { t } = useTranslation();
  const { view, providerEdits } = model;
  const line = statusLine(view.status, view.error, providerEdits.unsavedIds.length > 0);
  if (!line) return <span className="kt-settings-status" data-testid="settings-status" />;
  const text = line.key ? t(line.key) : line.text;
  return (
    <div className={`kt-settings-status${line.danger ? ' kt-settings-status-danger' : ''}`} data-testid="settings-status" data-status={view.status} data-no-drag="">
      {line.dot && <span className={`kt-dot kt-dot-${line.dot}`} aria-hidden="true" />}
      <span className="kt-settings-status-text" role="status" title={line.detail || text}>
        {text}
      </span>
      {line.detail && <span className="kt-settings-status-detail">{line.detail}</span>}
      {line.action === 'openProvider' && (
        <Button size="sm" variant="ghost" onClick={() => model.keepEditing()}>
          {t('settings.footer.open_provider')}
        </Button>
      )}
      {line.action === 'retrySave' && (
        <Button size="sm" variant="ghost" data-testid="settings-retry-save" onClick={model.retrySave}>
          {t('settings.footer.retry_save')}
        </Button>
      )}
    </div>
  );
}

function TabBadge({ useCount }: { useCount: () => number | null }) {
  const count = useCount();
  if (count === null) return null;
  return count > 0 ? <span className="kt-tab-badge kt-tab-badge-danger">{count}</span> : <span className="kt-tab-badge kt-tab-badge-ok">✓</span>;
}

function Sidebar({ active, onSelect }: { active: TabId; onSelect: (tab: TabId) => void }) {
  const { t } = useTranslation();
  return (
    <nav className="kt-sidebar" aria-label={t('settings.tabs.nav_label')} data-testid="settings-sidebar">
      {ZONES.map((zone) => (
        <div key={zone.id} className={`kt-sidebar-zone kt-sidebar-zone-${zone.id}`}>
          {zone.label && (
            <div className="kt-sidebar-zone-head">
              <span>{t(zone.label)}</span>
              <span className="kt-sidebar-range">{zone.range}</span>
            </div>
          )}
          {zone.tabs.map((id, i) => (
            <button
              key={id}
              type="button"
              className="kt-sidebar-item"
              data-testid={`settings-tab-${id}`}
              aria-current={id === active ? 'page' : undefined}
              onClick={() => onSelect(id)}
            >
              <span className="kt-sidebar-number">{zone.numbers[i]}</span>
              <span>{t(`settings.tabs.${id}`)}</span>
              {TAB_BADGES[id] && <TabBadge useCount={TAB_BADGES[id]} />}
            </button>
          ))}
        </div>
      ))}
      <div className="kt-sidebar-mark" aria-hidden="true">
        <span className="kt-sidebar-monogram">PX</span>
        <span className="kt-sidebar-legend">
          <i className="kt-legend-core" />
          <i className="kt-legend-data" />
          <i className="kt-legend-system" />
        </span>
      </div>
    </nav>
  );
}

function EmptyTab({ id }: { id: TabId }) {
  const { t } = useTranslation();
  return <h2 className="kt-tab-title">{t(`settings.tabs.${id}`)}</h2>;
}

function RecoveryBanner({ model }: { model: ReturnType<typeof useSettingsWindow> }) {
  const { t } = useTranslation();
  return (
    <div className="kt-recovery" role="alert" data-testid="settings-recovery">
      <span>{t('settings.recovery.pending')}</span>
      <Button size="sm" variant="primary" data-testid="settings-recovery-resume" onClick={() => void model.resume()}>
        {t('settings.recovery.resume')}
      </Button>
      <Button size="sm" variant="ghost" data-testid="settings-recovery-discard" onClick={model.discardRecovery}>
        {t('settings.recovery.discard')}
      </Button>
    </div>
  );
}

function UnsavedProvidersDialog({ mode, verifying, onKeep, onDiscard }: { mode: DialogMode; verifying: boolean; onKeep: () => void; onDiscard: () => void }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const keep = useRef(onKeep);
  keep.current = onKeep;
  useEffect(() => {
    box.current?.querySelector<HTMLButtonElement>('button')?.focus();
  }, [mode]);
  // On the whole page: a press on the cover takes the focus out of the dialog, and the keys
  // must still keep it inside.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        keep.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const buttons = [...(box.current?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? [])];
      if (buttons.length === 0) return;
      event.preventDefault();
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = at < 0 ? (event.shiftKey ? buttons.length - 1 : 0) : (at + (event.shiftKey ? -1 : 1) + buttons.length) % buttons.length;
      buttons[next]?.focus();
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, []);
  return (
    <div className="kt-dialog-cover">
      <div ref={box} className="kt-dialog" role="alertdialog" aria-modal="true" aria-labelledby="kt-unsaved-title" aria-describedby="kt-unsaved-text" data-testid="settings-unsaved-dialog">
        <h2 id="kt-unsaved-title">{t('settings.unsaved_providers.title')}</h2>
        <p id="kt-unsaved-text">{verifying ? t('settings.unsaved_providers.verifying') : t('settings.unsaved_providers.desc')}</p>
        <div className="kt-dialog-buttons">
          <Button variant="secondary" onClick={onKeep}>
            {t('settings.unsaved_providers.keep_editing')}
          </Button>
          <Button variant="danger" disabled={verifying} onClick={onDiscard}>
            {t('settings.unsaved_providers.discard')}
          </Button>
        </div>
      </div>
    </div>
  );
}

export function SettingsWindow({ closeRequests }: { closeRequests: CloseRequests }) {
  const { t } = useTranslation();
  const model = useSettingsWindow(closeRequests);
  const { view, tab, onboardingDone } = model;
  // The working copy, so a chosen theme shows before it is saved.
  const accent = useTheme(view.edit.settings);
  // Only while the content exists: a hidden window needs no corners, and a shown one is built anew.
  useWindowCorners(view.edit.settings.themeStyle, 'settings');
  const Onboarding = model.onboarding ? ONBOARDING?.Screen : undefined;
  const Screen = TAB_SCREENS[tab];

  let body;
  if (onboardingDone === null || !model.loaded) body = null;
  else if (Onboarding) body = <Onboarding close={() => void model.close()} openTab={model.leaveOnboardingFor} />;
  else {
    body = (
      <div className="kt-settings-layout">
        <Sidebar active={tab} onSelect={model.selectTab} />
        <div className="kt-settings-content">
          {model.route?.recoverySessionId != null && <RecoveryBanner model={model} />}
          <section key={tab} className="kt-settings-pane" data-tab={tab} data-testid="settings-pane">
            {Screen ? <Screen {...model.tabProps} /> : <EmptyTab id={tab} />}
          </section>
        </div>
      </div>
    );
  }

  return (
    <AccentContext.Provider value={accent}>
      <DragRegion className="kt-titlebar kt-settings-titlebar">
        <TrafficLights onClose={() => void model.close()} />
        <h1 className="kt-titlebar-title">{Onboarding ? t('settings.title_onboarding') : t('settings.title')}</h1>
        {onboardingDone !== null && !Onboarding && <TitleStatus model={model} />}
      </DragRegion>
      <div className="kt-settings-body">{body}</div>
      {model.dialog !== 'none' && (
        <UnsavedProvidersDialog mode={model.dialog} verifying={model.providerEdits.verifying} onKeep={model.keepEditing} onDiscard={model.discardAndRepeat} />
      )}
    </AccentContext.Provider>
  );
}
