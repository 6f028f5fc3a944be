// A model's language summary on its picker row.
import type { SttCatalogModel } from './rows';

const NAMES: Record<string, [ru: string, en: string]> = {
  bg: ['Болгарский', 'Bulgarian'],
  hr: ['Хорватский', 'Croatian'],
  cs: ['Чешский', 'Czech'],
  da: ['Датский', 'Danish'],
  nl: ['Нидерландский', 'Dutch'],
  en: ['Английский', 'English'],
  et: ['Эстонский', 'Estonian'],
  fi: ['Финский', 'Finnish'],
  fr: ['Французский', 'French'],
  de: ['Немецкий', 'German'],
  el: ['Греческий', 'Greek'],
  hu: ['Венгерский', 'Hungarian'],
  it: ['Итальянский', 'Italian'],
  lv: ['Латышский', 'Latvian'],
  lt: ['Литовский', 'Lithuanian'],
  mt: ['Мальтийский', 'Maltese'],
  pl: ['Польский', 'Polish'],
  pt: ['Португальский', 'Portuguese'],
  ro: ['Румынский', 'Romanian'],
  ru: ['Русский', 'Russian'],
  sk: ['Словацкий', 'Slovak'],
  sl: ['Словенский', 'Slovenian'],
  es: ['Испанский', 'Spanish'],
  sv: ['Шведский', 'Swedish'],
  uk: ['Украинский', 'Ukrainian'],
  be: ['Белорусский', 'Belarusian'],
};

// The built-in name in the interface language (English for "en", Russian otherwise), else the
// platform's localised name, else the code in upper case.
export function languageName(code: string, uiLanguage: string): string {
  const lower = code.toLowerCase();
  const english = uiLanguage.toLowerCase().startsWith('en');
  const builtIn = NAMES[lower];
  if (builtIn) return english ? builtIn[1] : builtIn[0];
  try {
    const names = new Intl.DisplayNames([english ? 'en' : 'ru'], { type: 'language', fallback: 'none' });
    const name = names.of(lower);
    if (name) return name.charAt(0).toLocaleUpperCase() + name.slice(1);
  } catch {
    // An invalid code has no platform name.
  }
  return code.toUpperCase();
}

export type LanguageSummary =
  | { kind: 'one'; name: string }
  | { kind: 'count'; count: number }
  | { kind: 'approx'; count: string }
  | { kind: 'unknown' };

export function languageSummary(entry: SttCatalogModel, uiLanguage: string): LanguageSummary {
  if (entry.languages.length === 1) return { kind: 'one', name: languageName(entry.languages[0] ?? '', uiLanguage) };
  if (entry.languages.length > 1) return { kind: 'count', count: entry.languages.length };
  if (entry.languageCountLabel) return { kind: 'approx', count: entry.languageCountLabel };
  return { kind: 'unknown' };
}
