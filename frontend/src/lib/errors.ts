// A failed command shown to the user: a structured error ({code, params, fallback}) translated
// by its code from the `errors` group, a text that is a known error code alone by that code, any
// other text shown as it came.
import { hotkeySpelled } from './hotkeyLabels';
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

// A built-in action's English name in the window's language; a scenario's title stays as it is.
export function hotkeyActionLabel(label: string, t: Translate): string {
  const key = `settings.hotkeys.actions.${label}`;
  const text = t(key, { defaultValue: label });
  return text === key ? label : text;
}

// An error text names no placeholder the error does not carry: a parameter the application left
// out ("detail" of a model list's HTTP status) reads as nothing, never as "{{detail}}". A code
// whose text cannot do without its parameters has a bare text for an error that carries none
// (`history.io_bare`: the history could not be reached at all, so no count of failed entries).
function translated(key: string, params: Record<string, unknown>, fallback: string, t: Translate): string | null {
  const context = Object.keys(params).length === 0 ? 'bare' : undefined;
  const text = t(key, { ...params, context, fallback, defaultValue: fallback, missingInterpolationHandler: () => '' });
  return text === key ? null : text.trim();
}

function translateStructured(error: StructuredError, t: Translate): string {
  const params: Record<string, unknown> = { ...error.params };
  // Hotkey errors name actions by their English names and hotkeys by their stored specs
  // ("RightOption"); both are shown as the hotkeys tab shows them ("R Alt").
  if (error.code.startsWith('hotkey.')) {
    for (const name of HOTKEY_ACTION_PARAMS) {
      const value = params[name];
      if (isText(value)) params[name] = hotkeyActionLabel(value, t);
    }
    if (isText(params.hotkey) && params.hotkey.trim() !== '') params.hotkey = hotkeySpelled(params.hotkey);
  }
  return translated(`errors.${error.code}`, params, error.fallback, t) ?? error.fallback;
}

// Some failures are a bare error code ("provider.persistence_incomplete").
const BARE_CODE = /^[a-z]+(?:\.[a-z][A-Za-z_]*)+$/;

export function localizeError(text: string, t: Translate): string {
  const error = parseStructuredError(text);
  if (error) return translateStructured(error, t);
  return BARE_CODE.test(text) ? translated(`errors.${text}`, {}, text, t) ?? text : text;
}

// With a code given apart from a plain text: that code's text, else the plain text.
export function localizeErrorByCode(text: string, code: string | null | undefined, t: Translate): string {
  const error = parseStructuredError(text);
  if (error) return translateStructured(error, t);
  if (!code) return text;
  return translated(`errors.${code}`, {}, text, t) ?? text;
}
