import { useEffect, useState } from 'react';
import { shellOperation } from '../../shell/bridge';
import { useConfig } from '../../shell/config';
import { subscribe } from '../../shell/events';
import { AccentContext, useTheme } from '../../shell/theme';
import { WindowFrame } from '../../shell/window';
import { SettingsWindow } from './SettingsWindow';
import './settings.css';

// Files dropped on the window must never be opened by the web view.
function useNoDrop(): void {
  useEffect(() => {
    const cancel = (event: DragEvent) => event.preventDefault();
    document.addEventListener('dragover', cancel);
    document.addEventListener('drop', cancel);
    return () => {
      document.removeEventListener('dragover', cancel);
      document.removeEventListener('drop', cancel);
    };
  }, []);
}

// Whether the window is on screen: assumed at start, then asked, then followed through
// "settings-visibility"; once an event has come, the first answer is stale. Every showing counts
// up, so the content is built anew.
function useShowing(): number | null {
  const [showing, setShowing] = useState<number | null>(0);
  useEffect(() => {
    let live = true;
    let eventArrived = false;
    let count = 0;
    const apply = (visible: boolean) => {
      if (!live) return;
      setShowing((previous) => {
        if (!visible) return null;
        if (previous !== null) return previous;
        count += 1;
        return count;
      });
    };
    const subscription = subscribe<unknown>('settings-visibility', (payload) => {
      eventArrived = true;
      apply(payload === true);
    });
    subscription.ready.catch(() => {});
    shellOperation('window.is_visible').then(
      (visible) => {
        if (!eventArrived && typeof visible === 'boolean') apply(visible);
      },
      () => {},
    );
    return () => {
      live = false;
      subscription.stop();
    };
  }, []);
  return showing;
}

export function SettingsScreen() {
  const { settings } = useConfig();
  const accent = useTheme(settings);
  const showing = useShowing();
  useNoDrop();
  return (
    <AccentContext.Provider value={accent}>
      <WindowFrame width={880} height={800}>
        <main data-screen="settings" className="kt-settings">
          {showing !== null && <SettingsWindow key={showing} />}
        </main>
      </WindowFrame>
    </AccentContext.Provider>
  );
}
