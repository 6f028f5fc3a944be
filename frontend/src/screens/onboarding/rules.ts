// The onboarding's rules: its steps, the model status, the outcome the summary shows, what
// blocks the trial hotkey, and the notice about hotkey keys this keyboard does not have.
import type { PermissionId } from '../../shell/permissions';
import type { DownloadProgress } from '../settings/audio/model/rows';

export const STEPS = ['welcome', 'permissions', 'model', 'try', 'done'] as const;
export type Step = (typeof STEPS)[number];

export type CheckStatus = 'checking' | 'ok' | 'failed';
export type ModelStatus = 'missing' | 'unknown' | CheckStatus;
export type Outcome = 'incomplete' | 'checking' | 'confirmed' | 'unconfirmed';

export interface ModelCheck {
  path: string;
  status: CheckStatus;
  error?: string;
}

// "missing" without an active path; the check's status when the check is of the active path.
export function modelStatus(activePath: string, check: ModelCheck | null): ModelStatus {
  if (activePath === '') return 'missing';
  if (check && check.path === activePath) return check.status;
  return 'unknown';
}

export interface OutcomeInput {
  model: ModelStatus;
  // Null while the required permissions or their states are not known.
  missingPermissions: PermissionId[] | null;
  activePath: string;
  // The path for which the user confirmed the trial, if any.
  confirmedPath: string | null;
}

export function outcome({ model, missingPermissions, activePath, confirmedPath }: OutcomeInput): Outcome {
  if (model === 'missing' || model === 'failed') return 'incomplete';
  if (missingPermissions && missingPermissions.length > 0) return 'incomplete';
  if (missingPermissions === null) return 'checking';
  if (model === 'ok') return confirmedPath !== null && confirmedPath === activePath ? 'confirmed' : 'unconfirmed';
  return 'checking';
}

export function nextStep(step: Step): Step {
  return STEPS[Math.min(STEPS.indexOf(step) + 1, STEPS.length - 1)]!;
}

// Back from the summary returns to the trial when the model is ready, else to the model.
export function previousStep(step: Step, model: ModelStatus): Step {
  if (step === 'done') return model === 'ok' ? 'try' : 'model';
  return STEPS[Math.max(STEPS.indexOf(step) - 1, 0)]!;
}

export interface TryBlockers {
  model: boolean;
  permissionsUnknown: boolean;
  missing: PermissionId[];
}

export function tryBlockers(model: ModelStatus, missingPermissions: PermissionId[] | null): TryBlockers {
  return {
    model: model !== 'ok' && model !== 'checking' && model !== 'unknown',
    permissionsUnknown: missingPermissions === null,
    missing: missingPermissions ?? [],
  };
}

export function isBlocked(blockers: TryBlockers): boolean {
  return blockers.model || blockers.permissionsUnknown || blockers.missing.length > 0;
}

// The model check runs on its own while a page that needs it is open and nothing else is
// settling the model.
export function needsAutomaticCheck(step: Step, model: ModelStatus, busy: boolean): boolean {
  return (step === 'model' || step === 'try' || step === 'done') && model === 'unknown' && !busy;
}

export interface MissingHotkeyKeys {
  role: 'dictation' | 'scenarios';
  hotkey: string;
  keys: string[];
}

// The hotkeys whose keys the keyboard map lacks, from the answer for [recording, picker].
export function missingHotkeyKeys(recording: string, picker: string, unmapped: unknown): MissingHotkeyKeys[] {
  if (!Array.isArray(unmapped)) return [];
  const roles: [MissingHotkeyKeys['role'], string][] = [
    ['dictation', recording],
    ['scenarios', picker],
  ];
  return roles.flatMap(([role, hotkey], i) => {
    const keys = Array.isArray(unmapped[i]) ? (unmapped[i] as unknown[]).filter((k): k is string => typeof k === 'string') : [];
    return hotkey.trim() !== '' && keys.length > 0 ? [{ role, hotkey, keys }] : [];
  });
}

// The trial's error: kept from a failed session until a recording of another session starts.
export interface FlowError {
  sessionId: number | null;
  text: string;
}

export interface TrialFlow {
  phase: string;
  error: FlowError | null;
}

export function followFlow(previous: TrialFlow, payload: unknown): TrialFlow {
  if (typeof payload !== 'object' || payload === null) return previous;
  const view = payload as Record<string, unknown>;
  const phase = typeof view.phase === 'string' ? view.phase : 'idle';
  const sessionId = typeof view.sessionId === 'number' ? view.sessionId : null;
  if (phase === 'error') {
    const text = typeof view.errorMsg === 'string' ? view.errorMsg : '';
    return { phase, error: { sessionId, text } };
  }
  const otherRecording = phase === 'recording_for_scenario' && previous.error !== null && previous.error.sessionId !== sessionId;
  return { phase, error: otherRecording ? null : previous.error };
}

// A "download-progress" payload of a speech model, in the picker's form; null for another
// kind or a malformed one.
export function progressOf(payload: unknown): DownloadProgress | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const p = payload as Record<string, unknown>;
  if (typeof p.model_id !== 'string' || (p.kind !== undefined && p.kind !== 'stt')) return null;
  const number = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    modelId: p.model_id,
    bytesDownloaded: number(p.bytes_downloaded),
    totalBytes: number(p.total_bytes),
    progress: number(p.progress),
    phase: p.phase === 'verifying' ? 'verifying' : 'downloading',
  };
}

