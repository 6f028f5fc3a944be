import { createRoot } from 'react-dom/client';
import { initTranslations } from '../i18n';
import '../styles/fonts.css';
import '../styles/themes.css';
import './showcase.css';
import { Showcase } from './Showcase';

// The design gallery: fixed sample data, no command. "?lang=ru" shows it in Russian.
async function start(): Promise<void> {
  const language = new URLSearchParams(window.location.search).get('lang') === 'ru' ? 'ru' : 'en';
  await initTranslations(language);
  document.body.classList.add('kt-showcase');
  document.documentElement.setAttribute('data-theme', 'classic');
  document.documentElement.setAttribute('data-theme-mode', 'dark');
  const root = document.getElementById('root');
  if (root) createRoot(root).render(<Showcase />);
}

void start();
