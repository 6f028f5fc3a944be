// The translation resources: one file per language and group ("ru/settings.audio.json" holds
// the keys below `settings.audio`), merged into one namespace per language. A group's keys may
// be split over several files by what follows a "+" ("ru/settings.audio+input.json" holds more
// keys below `settings.audio`), so that each screen of a tab keeps its own texts.
import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { isObject, put, type JsonObject } from '../lib/json';

export const LANGUAGES = ['ru', 'en'] as const;
export const FALLBACK_LANGUAGE = 'en';

const files = import.meta.glob<JsonObject>('./*/*.json', { eager: true, import: 'default' });

function merge(target: JsonObject, source: JsonObject): void {
  for (const key of Object.keys(source)) {
    const value = source[key];
    const existing = Object.prototype.hasOwnProperty.call(target, key) ? target[key] : undefined;
    if (isObject(value) && isObject(existing)) merge(existing, value);
    else put(target, key, isObject(value) ? structuredClone(value) : value);
  }
}

export function resourcesOf(language: string): JsonObject {
  const out: JsonObject = {};
  const prefix = `./${language}/`;
  for (const path of Object.keys(files).sort()) {
    if (!path.startsWith(prefix)) continue;
    const group = path.slice(prefix.length, -'.json'.length).split('+')[0]!.split('.');
    let node = out;
    for (const part of group) {
      const next = Object.prototype.hasOwnProperty.call(node, part) ? node[part] : undefined;
      if (!isObject(next)) put(node, part, {});
      node = node[part] as JsonObject;
    }
    merge(node, files[path] ?? {});
  }
  return out;
}

export async function initTranslations(language: string, instance: I18n = i18next): Promise<I18n> {
  await instance.use(initReactI18next).init({
    resources: Object.fromEntries(LANGUAGES.map((l) => [l, { translation: resourcesOf(l) }])),
    lng: language,
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: false,
    ns: ['translation'],
    defaultNS: 'translation',
    keySeparator: '.',
    nsSeparator: false,
    // Every text reaches the page as a text node (or through Trans's component map), never as
    // HTML, so values need no escaping here, and must not be escaped twice.
    interpolation: { escapeValue: false },
    returnNull: false,
    initAsync: false,
  });
  return instance;
}

export { i18next };
