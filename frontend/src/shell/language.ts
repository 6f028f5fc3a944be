import i18next from 'i18next';
import { isObject, isText, own } from '../lib/json';
import { get_configuration_snapshot, get_os_locale } from './commands';

async function systemLanguage(): Promise<string> {
  try {
    const locale = await get_os_locale();
    return locale === 'ru' || locale === 'en' ? locale : 'en';
  } catch {
    return 'en';
  }
}

// The language a window starts in: the stored one, or the system's for "auto" (and when the
// configuration cannot be read). A stored language without resources is kept: its texts then
// come from the English fallback. An empty stored value is the default and reads as "auto".
export async function startLanguage(): Promise<string> {
  try {
    const snapshot = await get_configuration_snapshot();
    const settingsValue = isObject(snapshot) ? own(snapshot, 'settings') : undefined;
    const settings = isObject(settingsValue) ? settingsValue : isObject(snapshot) ? snapshot : {};
    const stored = [own(settings, 'ui_language'), own(settings, 'uiLanguage')].find(
      (v) => v !== undefined && v !== null,
    );
    const language = isText(stored) && stored !== '' ? stored : 'auto';
    if (language !== 'auto') return language;
  } catch {
    // The system's language stands in.
  }
  return systemLanguage();
}

// Switches this window's language at once (the settings window, when the user picks one).
export async function applyLanguage(uiLanguage: string): Promise<string> {
  const language = uiLanguage === 'auto' || uiLanguage === '' ? await systemLanguage() : uiLanguage;
  await i18next.changeLanguage(language);
  return language;
}
