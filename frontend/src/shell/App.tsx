import { useEffect, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { RecordBarScreen } from '../screens/record-bar/RecordBarScreen';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { UpdateScreen } from '../screens/update/UpdateScreen';
import { ConfigProvider } from './config';
import { prewarmSttModels } from './prewarm';
import { setWindowTitle, TITLE_KEYS, type ScreenName } from './routes';
import { UpdateCheckSlot } from './UpdateCheckSlot';

function Screen({ name }: { name: ScreenName }) {
  if (name === 'settings') return <SettingsScreen />;
  if (name === 'update') return <UpdateScreen />;
  return <RecordBarScreen />;
}

// Prewarms the model lists once and keeps the window's title in its current language.
function ScreenTree({ name, children }: { name: ScreenName; children: ReactNode }) {
  const { t, i18n } = useTranslation();
  useEffect(() => {
    void prewarmSttModels();
  }, []);
  useEffect(() => {
    setWindowTitle(t(TITLE_KEYS[name]));
  }, [name, t, i18n.language]);
  return <>{children}</>;
}

export function App({ screen }: { screen: ScreenName }) {
  return (
    <ConfigProvider>
      <UpdateCheckSlot>
        <div className="kt-noise" aria-hidden="true" />
        <ScreenTree name={screen}>
          <Screen name={screen} />
        </ScreenTree>
      </UpdateCheckSlot>
    </ConfigProvider>
  );
}
