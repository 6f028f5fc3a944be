// A failed command shown to the user: a structured error ({code, params, fallback}) translated
// by its code from the `errors` group, any other text shown as it came.
import { isObject, isText } from './json';

export interface StructuredError {
  code: string;
  params: Record<string, unknown>;
  fallback: string;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

const HOTKEY_ACTION_PARAMS = ['action', 'firstAction', 'conflictingAction'] as const;

// The application's error type shows most of its kinds behind a fixed prefix ("Store error: ",
// "Download: ", …); a structured error that went through one is still that error.
const KIND_PREFIX = /^[A-Z][A-Za-z() -]{0,40}: (?=\{)/;

export function parseStructuredError(text: string): StructuredError | null {
  let value: unknown;
  try {
    value = JSON.parse(text.replace(KIND_PREFIX, ''));
  } catch {
    return null;
  }
  if (!isObject(value) || !isText(value.code) || !isText(value.fallback)) return null;
  const params = value.params;
  if (params !== undefined && params !== null && !isObject(params)) return null;
  return { code: value.code, params: isObject(params) ? { ...params } : {}, fallback: value.fallback };
}

// The code of an error text: that of a structured error, else none.
export function errorCode(text: string): string | null {
  return parseStructuredError(text)?.code ?? null;
}

// A download's end that the user asked for, which shows no error: the code "download.cancelled",
// or a text that says "cancel" in any case (a stop during the checksum or just after the
// transfer ends with "operation.cancelled: …").
export function isCancellation(text: string): boolean {
  return errorCode(text) === 'download.cancelled' || text.toLowerCase().includes('cancel');
}

function translateStructured(error: StructuredError, t: Translate): string {
  const params: Record<string, unknown> = { ...error.params };
  if (error.code.startsWith('hotkey.')) {
    for (const name of HOTKEY_ACTION_PARAMS) {
      const value = params[name];
      if (!isText(value)) continue;
      const key = `settings.hotkeys.actions.${value}`;
      const translated = t(key, { defaultValue: value });
      params[name] = translated === key ? value : translated;
    }
  }
  const key = `errors.${error.code}`;
  const text = t(key, { ...params, fallback: error.fallback, defaultValue: error.fallback });
  return text === key ? error.fallback : text;
}

export function localizeError(text: string, t: Translate): string {
  const error = parseStructuredError(text);
  return error ? translateStructured(error, t) : text;
}

// With a code given apart from a plain text: that code's text, else the plain text.
export function localizeErrorByCode(text: string, code: string | null | undefined, t: Translate): string {
  const error = parseStructuredError(text);
  if (error) return translateStructured(error, t);
  if (!code) return text;
  const key = `errors.${code}`;
  const translated = t(key, { defaultValue: text });
  return translated === key ? text : translated;
}
