import { useTranslation } from 'react-i18next';
import { useConfig } from '../../shell/config';
import { AccentContext, useTheme } from '../../shell/theme';
import { DragRegion, TrafficLights, WindowFrame } from '../../shell/window';

// The update window's frame until its screen lands.
export function UpdateScreen() {
  const { t } = useTranslation();
  const { settings } = useConfig();
  const accent = useTheme(settings);
  return (
    <AccentContext.Provider value={accent}>
      <WindowFrame width={560} height={520}>
        <DragRegion className="kt-titlebar">
          <TrafficLights />
          <h1 className="kt-titlebar-title">{t('window.update_title')}</h1>
        </DragRegion>
        <main data-screen="update" className="kt-window-body">
          <p>{t('updates.placeholder')}</p>
        </main>
      </WindowFrame>
    </AccentContext.Provider>
  );
}
