import { createContext, useContext, useLayoutEffect, useState } from 'react';

export type ThemeMode = 'dark' | 'light';

export interface ThemeSettings {
  appearance: string;
  accentColor: string;
  themeStyle: string;
}

const DARK_QUERY = '(prefers-color-scheme: dark)';

export function systemPrefersDark(): boolean {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return true;
  const query = window.matchMedia(DARK_QUERY);
  // A web view that cannot tell answers with a query that matches neither way.
  if (query.media === 'not all') return true;
  return query.matches;
}

export function themeMode(appearance: string, prefersDark: boolean): ThemeMode {
  if (appearance === 'dark' || appearance === 'light') return appearance;
  return prefersDark ? 'dark' : 'light';
}

// Applies the theme to the document's root element; returns the resolved accent colour, or null
// when no style applies.
export function applyTheme(settings: ThemeSettings, prefersDark: boolean, root: HTMLElement = document.documentElement): string | null {
  const style = settings.themeStyle || getComputedStyle(root).getPropertyValue('--kt-theme-name').trim().replace(/^["']|["']$/g, '');
  if (!style) return null;
  const mode = themeMode(settings.appearance, prefersDark);
  root.setAttribute('data-theme', style);
  root.setAttribute('data-theme-mode', mode);
  if (settings.accentColor) root.setAttribute('data-accent', settings.accentColor);
  else root.removeAttribute('data-accent');
  const computed = getComputedStyle(root);
  const text = computed.getPropertyValue('--kt-text').trim();
  if (text) root.style.color = text;
  root.style.setProperty('-webkit-font-smoothing', mode === 'dark' ? 'antialiased' : 'auto');
  return getComputedStyle(root).getPropertyValue('--kt-accent').trim();
}

export const AccentContext = createContext<string>('');

export function useAccent(): string {
  return useContext(AccentContext);
}

// Keeps the theme applied while the root screen lives: again before the next paint when a
// setting changes, and at once when the system switches while "system" is chosen.
export function useTheme(settings: ThemeSettings): string {
  const [accent, setAccent] = useState('');
  const [prefersDark, setPrefersDark] = useState(systemPrefersDark);
  useLayoutEffect(() => {
    setAccent(applyTheme(settings, prefersDark) ?? '');
  }, [settings.appearance, settings.accentColor, settings.themeStyle, prefersDark]);
  useLayoutEffect(() => {
    if (settings.appearance === 'dark' || settings.appearance === 'light') return undefined;
    if (typeof window.matchMedia !== 'function') return undefined;
    const query = window.matchMedia(DARK_QUERY);
    const changed = () => setPrefersDark(systemPrefersDark());
    changed();
    query.addEventListener('change', changed);
    return () => query.removeEventListener('change', changed);
  }, [settings.appearance]);
  return accent;
}
