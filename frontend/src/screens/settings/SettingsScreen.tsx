import { useEffect, useState } from 'react';
import { shellOperation } from '../../shell/bridge';
import { useConfig } from '../../shell/config';
import { subscribe, useAppEvent } from '../../shell/events';
import { AccentContext, useTheme } from '../../shell/theme';
import { WindowFrame } from '../../shell/window';
import { CloseRequests } from './closeRequests';
import { CLOSE_REQUEST_EVENT } from './frame';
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
function useShowing(closeRequests: CloseRequests): number | null {
  const [showing, setShowing] = useState<number | null>(0);
  useEffect(() => {
    let live = true;
    let eventArrived = false;
    let count = 0;
    const apply = (visible: boolean) => {
      if (!live) return;
      if (!visible) closeRequests.hidden();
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
  }, [closeRequests]);
  return showing;
}

// Listens for the shell's close request as long as the page lives (see `CloseRequests`).
function useCloseRequests(): CloseRequests {
  const [closeRequests] = useState(() => new CloseRequests());
  useAppEvent(CLOSE_REQUEST_EVENT, () => closeRequests.request());
  return closeRequests;
}

export function SettingsScreen() {
  const { settings } = useConfig();
  const accent = useTheme(settings);
  const closeRequests = useCloseRequests();
  const showing = useShowing(closeRequests);
  useNoDrop();
  return (
    <AccentContext.Provider value={accent}>
      <WindowFrame width={880} height={800}>
        <main data-screen="settings" className="kt-settings">
          {showing !== null && <SettingsWindow key={showing} closeRequests={closeRequests} />}
        </main>
      </WindowFrame>
    </AccentContext.Provider>
  );
}
