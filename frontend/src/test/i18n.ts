import i18next, { type i18n as I18n } from 'i18next';
import { initTranslations } from '../i18n';

// A separate translation instance in the given language, as a window sets it up.
export async function translations(language: string): Promise<I18n> {
  return initTranslations(language, i18next.createInstance());
}
