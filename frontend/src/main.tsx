import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { initTranslations } from './i18n';
import { App } from './shell/App';
import { attachConsole } from './shell/console';
import { errorText } from './shell/errorText';
import { startLanguage } from './shell/language';
import { logger } from './shell/logger';
import { screenForPath } from './shell/routes';
import './styles/fonts.css';
import './styles/themes.css';

async function start(): Promise<void> {
  void attachConsole();
  try {
    await initTranslations(await startLanguage());
  } catch (e) {
    logger.error(`[init] i18n initialization failed: ${errorText(e)}`);
    return;
  }
  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <App screen={screenForPath(window.location.pathname)} />
    </StrictMode>,
  );
}

void start();
