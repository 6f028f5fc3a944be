import { Trans, useTranslation } from 'react-i18next';
import { useConfig } from '../../shell/config';
import { AccentContext, useTheme } from '../../shell/theme';
import { DragRegion, TrafficLights, WindowFrame } from '../../shell/window';

// The settings window's frame until its tabs land.
export function SettingsScreen() {
  const { t } = useTranslation();
  const { settings, appVersion } = useConfig();
  const accent = useTheme(settings);
  return (
    <AccentContext.Provider value={accent}>
      <WindowFrame width={880} height={800}>
        <DragRegion className="kt-titlebar">
          <TrafficLights />
          <h1 className="kt-titlebar-title">{t('window.settings_title')}</h1>
        </DragRegion>
        <main data-screen="settings" className="kt-window-body">
          <p>
            <Trans i18nKey="settings.placeholder" components={{ b: <b /> }} />
          </p>
          {appVersion !== null && <p className="kt-muted">{t('settings.version', { version: appVersion })}</p>}
        </main>
      </WindowFrame>
    </AccentContext.Provider>
  );
}
