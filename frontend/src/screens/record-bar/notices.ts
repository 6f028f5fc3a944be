// What the bar shows after a delivery, a refused hotkey or a retried model call, and for how long.
import { isNumber, isObject, isText, own } from '../../lib/json';

export const RESULT_DELAY_MS = 3000;
export const HOTKEY_NOTICE_MS = 3000;
export const RETRY_NOTICE_MS = 4000;

export interface OutputNotification {
  sessionId: number | null;
  outcome: string;
  error: string | null;
  warning: string | null;
}

export function readOutputNotification(payload: unknown): OutputNotification | null {
  if (!isObject(payload)) return null;
  const id = own(payload, 'sessionId');
  const outcome = own(payload, 'outcome');
  const error = own(payload, 'error');
  const warning = own(payload, 'warning');
  return {
    sessionId: isNumber(id) ? id : null,
    outcome: isText(outcome) ? outcome : '',
    error: isText(error) && error !== '' ? error : null,
    warning: isText(warning) && warning !== '' ? warning : null,
  };
}

export interface DeliveryResult {
  // The copied flash: null when it is off, else its reason text (null inside when it has none).
  copied: { reason: string | null } | null;
  typingStopped: string | null;
  warning: string | null;
  // When `dismiss_flow_notice` is called: 0 at once.
  delayMs: number;
}

export function isClipboardOutcome(outcome: string): boolean {
  return outcome === 'clipboard' || outcome === 'clipboard_fallback';
}

// The screen's state after a delivery result. `keepTypingStopped` is the text held before, kept
// only by a stopped typing's own result.
export function deliveryResult(n: OutputNotification): DeliveryResult {
  const clipboard = isClipboardOutcome(n.outcome);
  const copied = clipboard ? { reason: n.error } : null;
  if (n.outcome === 'typing_stopped') {
    return { copied, typingStopped: n.error, warning: null, delayMs: n.error ? RESULT_DELAY_MS : 0 };
  }
  if (n.warning) return { copied, typingStopped: null, warning: n.warning, delayMs: RESULT_DELAY_MS };
  return { copied, typingStopped: null, warning: null, delayMs: clipboard && n.error ? RESULT_DELAY_MS : 0 };
}

// A notification of another session than the one the screen knows is old news.
export function isForOtherSession(n: OutputNotification, known: number | null): boolean {
  return known !== null && n.sessionId !== known;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

export function warningText(warning: string, t: Translate): string {
  if (warning === 'user_bypassed_processing') return t('bar.inserted_without_processing');
  if (warning === 'capture_interrupted') return t('bar.capture_interrupted');
  if (warning === 'llm_guard_warned') return t('bar.llm_guard_warned');
  const low = /^low_confidence:(\d+)$/.exec(warning);
  if (low) return t('bar.low_confidence', { count: Number(low[1]) });
  return t('errors.llm.unprocessed');
}

export interface RetryNotice {
  attempt: number;
  maxRetries: number;
  sessionId: number | null;
}

export function readRetryNotice(payload: unknown): RetryNotice | null {
  if (!isObject(payload)) return null;
  const attempt = own(payload, 'attempt');
  const max = own(payload, 'maxRetries');
  const id = own(payload, 'sessionId');
  return { attempt: isNumber(attempt) ? attempt : 0, maxRetries: isNumber(max) ? max : 0, sessionId: isNumber(id) ? id : null };
}

export function readFlowNotice(payload: unknown): string | null {
  if (!isObject(payload)) return null;
  const error = own(payload, 'error');
  return isText(error) && error !== '' ? error : null;
}

// Failures of a session that has already ended are nobody's business.
export function isStaleSessionError(text: string): boolean {
  return text.includes('Flow session is no longer active');
}
