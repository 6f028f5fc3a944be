import { Trans, useTranslation } from 'react-i18next';
import { useConfig } from '../../shell/config';
import { AccentContext, useTheme } from '../../shell/theme';
import { DragRegion } from '../../shell/window';

// The record bar's place until its screen lands: the bar's frame and what starts a dictation.
export function RecordBarScreen() {
  const { t } = useTranslation();
  const { settings } = useConfig();
  const accent = useTheme(settings);
  return (
    <AccentContext.Provider value={accent}>
      <DragRegion className="kt-bar" style={{}}>
        <div data-screen="record-bar" className="kt-bar-body">
          <span className="kt-bar-title">{t('bar.ready')}</span>
          <span className="kt-bar-hint">
            <Trans i18nKey="bar.hint" values={{ hotkey: settings.recordingHotkey }} components={{ b: <b /> }} />
          </span>
        </div>
      </DragRegion>
    </AccentContext.Provider>
  );
}
