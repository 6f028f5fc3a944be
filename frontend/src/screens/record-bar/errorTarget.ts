// Where the Fix button of a failed dictation sends the user in the settings window.
import { errorCode } from '../../lib/errors';
import type { FlowContext } from './flowView';

export type SettingsTarget = { kind: 'permissions' } | { kind: 'sttModel' } | { kind: 'audioInput' } | { kind: 'provider'; providerId: string | null };

// Failures a change of settings would not cure.
const TRANSIENT_LLM = new Set(['llm.timeout', 'llm.rate_limited', 'llm.server_error', 'llm.reasoning_only', 'llm.empty_response', 'llm.truncated']);

export function failedStepProvider(context: FlowContext): string | null {
  const steps = context.activeScenario?.steps ?? [];
  if (steps.length === 0) return null;
  const step = steps[context.processorIndex ?? 0];
  const id = step?.providerId ?? null;
  return id === '' ? null : id;
}

export function settingsTargetOf(context: FlowContext): SettingsTarget | null {
  const code = context.errorCode ?? (context.errorMsg !== null ? errorCode(context.errorMsg) : null);
  if (!code) return null;
  if (code.startsWith('permission.')) return { kind: 'permissions' };
  if (code === 'stt.timeout') return null;
  if (code.startsWith('stt.') || code.startsWith('model.')) return { kind: 'sttModel' };
  if (code.startsWith('audio.')) return { kind: 'audioInput' };
  if (code.startsWith('engine.')) return { kind: 'provider', providerId: failedStepProvider(context) };
  if (code.startsWith('llm.') || code.startsWith('sso.')) {
    return TRANSIENT_LLM.has(code) ? null : { kind: 'provider', providerId: failedStepProvider(context) };
  }
  return null;
}
