// The checks a working settings record must pass before it is saved; the first failure wins.
import type { Settings } from '../../lib/settings';

type Translate = (key: string, options?: Record<string, unknown>) => string;

export interface ValidationFailure {
  key: string;
  params?: Record<string, unknown>;
}

function hotkeyFailure(value: string, empty: string, spaces: string): ValidationFailure | null {
  if (value.trim() === '') return { key: empty };
  if (value.trim() !== value) return { key: spaces };
  return null;
}

function isUnloadTimeout(value: number): boolean {
  return Number.isFinite(value) && value >= 0;
}

function parsesAsUrl(text: string): boolean {
  try {
    new URL(text);
    return true;
  } catch {
    return false;
  }
}

export function validateSettings(settings: Settings): ValidationFailure | null {
  const recording = hotkeyFailure(settings.recordingHotkey, 'settings.validation.recording_hotkey_empty', 'settings.validation.recording_hotkey_spaces');
  if (recording) return recording;
  const picker = hotkeyFailure(settings.scenarioPickerHotkey, 'settings.validation.picker_hotkey_empty', 'settings.validation.picker_hotkey_spaces');
  if (picker) return picker;
  if (!isUnloadTimeout(settings.sttIdleUnloadSecs)) return { key: 'settings.validation.stt_timeout' };
  if (!isUnloadTimeout(settings.llmIdleUnloadSecs)) return { key: 'settings.validation.llm_timeout' };
  for (const provider of settings.providers) {
    if (provider.name.trim() === '') return { key: 'settings.validation.provider_name_empty' };
    // The local engine's model and address are the application's own, never typed in.
    if (provider.apiKind === 'localEngine') continue;
    // Only a ChatGPT provider's model is typed into the settings. Any other provider's model is
    // one its verification listed or checked, so a blank one is a provider the application has
    // stored connected, before its model was picked: its card asks for one, and refusing the
    // save for it would refuse every other change meanwhile.
    if (provider.chatgpt !== undefined) {
      if (provider.defaultModel.trim() === '') return { key: 'settings.validation.provider_model_empty' };
      continue;
    }
    const url = provider.baseUrl.trim();
    if (url === '') return { key: 'settings.validation.provider_url_empty' };
    if (!parsesAsUrl(url)) return { key: 'settings.validation.provider_url_invalid_generic', params: { name: provider.name } };
    const scheme = new URL(url).protocol;
    if (scheme !== 'http:' && scheme !== 'https:') return { key: 'settings.validation.provider_url_invalid', params: { name: provider.name } };
  }
  return null;
}

export function validationText(failure: ValidationFailure, t: Translate): string {
  return t(failure.key, failure.params);
}
