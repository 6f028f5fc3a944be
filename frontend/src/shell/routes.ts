import { shellOperation } from './bridge';

export type ScreenName = 'update' | 'settings' | 'main';

// The window's path picks its screen, once at start.
export function screenForPath(path: string): ScreenName {
  if (path.startsWith('/update')) return 'update';
  if (path.startsWith('/settings')) return 'settings';
  return 'main';
}

export const TITLE_KEYS: Record<ScreenName, string> = {
  update: 'window.update_title',
  settings: 'window.settings_title',
  main: 'window.main_title',
};

// Sets the document title and the native one; the native title may be refused, which is fine.
export function setWindowTitle(title: string): void {
  document.title = title;
  shellOperation('window.set_title', { title }).catch(() => {});
}
