// The settings record as the front end holds it: whatever arrives (a configuration snapshot, an
// event payload, a bare settings object, older key names, wrong kinds) becomes the record with
// every key under its current name and a valid value.
import { asObject, clamp, first, isNumber, isObject, isText, own, put, type JsonObject } from './json';

export type SttModelPath = { kind: 'notConfigured' } | { kind: 'configured'; path: string };

export interface NetworkTimeouts {
  llmConnectSecs: number;
  providerCheckSecs: number;
  downloadConnectSecs: number;
  downloadReadSecs: number;
}

export interface ProviderRecord {
  id: string;
  name: string;
  baseUrl: string;
  apiKeySet: boolean;
  defaultModel: string;
  apiKind: string;
  auth: 'keySet' | 'ssoPending' | 'missing';
  maxRetries: number;
  timeoutSecs: number;
  chatgpt?: { accountId: string; planType?: string; email?: string };
}

export interface SttModelProfile {
  language: string;
  speed: number;
}

export interface SttVadProfile {
  threshold: number;
  minSpeechMs: number;
  minSilenceMs: number;
  edgePaddingMs: number;
}

export interface LlmGuardrail {
  fewShot: boolean;
  outputCheck: 'off' | 'warn' | 'block';
}

export interface SttTermEntry {
  display: string;
  heardForms: string[];
}

export interface Settings {
  networkTimeouts: NetworkTimeouts;
  sttModelPath: SttModelPath;
  sttCustomModelPaths: string[];
  recordingHotkey: string;
  scenarioPickerHotkey: string;
  settingsHotkey: string;
  sttIdleUnloadSecs: number;
  llmIdleUnloadSecs: number;
  llmContextSize: number;
  autoInsert: boolean;
  typingDelivery: boolean;
  providers: ProviderRecord[];
  defaultProviderId: string;
  trayVoiceScenarioId: string;
  traySelectionScenarioId: string;
  hideFromDock: boolean;
  appearance: string;
  accentColor: string;
  themeStyle: string;
  launchAtLogin: boolean;
  snapEnabled: boolean;
  prevScenarioHotkey: string;
  nextScenarioHotkey: string;
  voicePrevScenarioHotkey: string;
  voiceNextScenarioHotkey: string;
  audioBackend: 'raw' | 'voice';
  duckSystemAudioMode: 'off' | 'duck' | 'mute';
  duckSystemAudioLevel: 'light' | 'medium' | 'strong';
  boostMicrophoneVolume: boolean;
  inputChannel: number;
  selectedAudioDevice: string;
  uiLanguage: string;
  sttThreads: number;
  sttProvider: string;
  sttLanguage: string;
  sttDecodeSpeed: number;
  sttDecodeMode: 'segmented' | 'full_buffer';
  sttSpeedScaleV2: boolean;
  rawAudioDefaultV2: boolean;
  sttModelProfiles: Record<string, SttModelProfile>;
  sttVadProfiles: Record<string, SttVadProfile>;
  sttVadEnabled: boolean;
  llmReasoningRefusals: Record<string, number>;
  llmGuardrails: Record<string, LlmGuardrail>;
  sttWhisperTailPaddings: number;
  sttBlankPenalty: number;
  sttTermDictionaryEnabled: boolean;
  sttHotwordsBiasingEnabled: boolean;
  speechEnhancement: 'off' | 'on' | 'auto';
  sttItnMode: 'on' | 'off' | 'auto';
  sttChunkLongAudioMode: 'on' | 'off' | 'auto';
  historyEnabled: boolean;
  historyMode: 'text_and_voice' | 'text_only' | 'voice_only';
  historyRetentionDays: number;
  sttTermEntries: SttTermEntry[];
  autoUpdateCheckEnabled: boolean;
  updateChannel: 'stable' | 'beta';
  autoUpdateCheckIntervalSecs: number;
  skippedUpdateVersion: string | null;
  lastUpdateCheckAt: string | null;
  logLevel: 'error' | 'info' | 'debug' | 'trace';
}

const RETENTION_DAYS = [7, 14, 30, 90, 180, 365] as const;

type Src = JsonObject;

function text(src: Src, names: readonly string[], fallback: string): string {
  const value = first(src, names);
  return isText(value) ? value : fallback;
}

function bool(src: Src, names: readonly string[], fallback: boolean): boolean {
  const value = first(src, names);
  return typeof value === 'boolean' ? value : fallback;
}

function num(src: Src, names: readonly string[], fallback: number): number {
  const value = first(src, names);
  return isNumber(value) ? value : fallback;
}

function oneOf<T extends string>(src: Src, names: readonly string[], allowed: readonly T[], fallback: T): T {
  const value = first(src, names);
  return isText(value) && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

function exactlyTrue(src: Src, name: string): boolean {
  return own(src, name) === true;
}

function nonEmptyOrNull(src: Src, names: readonly string[]): string | null {
  const value = first(src, names);
  return isText(value) && value !== '' ? value : null;
}

function decodeSpeed(value: number): number {
  return clamp(Math.round(value), 0, 3);
}

function networkTimeouts(src: Src): NetworkTimeouts {
  const value = asObject(first(src, ['networkTimeouts']));
  const member = (name: string, fallback: number, low: number, high: number) => {
    const v = own(value, name);
    return isNumber(v) ? Math.round(clamp(v, low, high)) : fallback;
  };
  return {
    llmConnectSecs: member('llmConnectSecs', 10, 1, 120),
    providerCheckSecs: member('providerCheckSecs', 15, 5, 300),
    downloadConnectSecs: member('downloadConnectSecs', 10, 1, 120),
    downloadReadSecs: member('downloadReadSecs', 15, 5, 600),
  };
}

function sttModelPath(src: Src): SttModelPath {
  const value = first(src, ['sttModelPath', 'stt_model_path', 'whisperModelPath', 'whisper_model_path']);
  if (isText(value)) return value.trim() !== '' ? { kind: 'configured', path: value } : { kind: 'notConfigured' };
  if (isObject(value) && own(value, 'kind') === 'configured') {
    const path = own(value, 'path');
    if (isText(path) && path.trim() !== '') return { kind: 'configured', path };
  }
  return { kind: 'notConfigured' };
}

function textList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => isText(v) && v.trim() !== '') : [];
}

function provider(value: JsonObject): ProviderRecord {
  const apiKeySet = bool(value, ['apiKeySet', 'api_key_set'], false);
  const chatgptValue = own(value, 'chatgpt');
  const hasChatgpt = isObject(chatgptValue);
  const authValue = own(value, 'auth');
  const auth: ProviderRecord['auth'] =
    authValue === 'keySet' || authValue === 'ssoPending' || authValue === 'missing'
      ? authValue
      : hasChatgpt
        ? 'ssoPending'
        : apiKeySet
          ? 'keySet'
          : 'missing';
  const retries = first(value, ['maxRetries', 'max_retries']);
  const timeout = own(value, 'timeoutSecs');
  const record: ProviderRecord = {
    id: text(value, ['id'], ''),
    name: text(value, ['name'], 'Provider'),
    baseUrl: text(value, ['baseUrl', 'base_url'], ''),
    apiKeySet,
    defaultModel: text(value, ['defaultModel', 'default_model'], ''),
    apiKind: text(value, ['apiKind', 'api_kind'], 'openaiCompatible'),
    auth,
    maxRetries: isNumber(retries) ? clamp(Math.round(retries), 0, 5) : 2,
    timeoutSecs: isNumber(timeout) ? clamp(Math.round(timeout), 10, 600) : 60,
  };
  if (hasChatgpt) {
    const chatgpt: NonNullable<ProviderRecord['chatgpt']> = { accountId: text(chatgptValue, ['accountId', 'account_id'], '') };
    const planType = text(chatgptValue, ['planType', 'plan_type'], '');
    if (planType !== '') chatgpt.planType = planType;
    const email = text(chatgptValue, ['email'], '');
    if (email !== '') chatgpt.email = email;
    record.chatgpt = chatgpt;
  }
  return record;
}

// Each entry of a stored map that passes `read`, under its own key ("__proto__" included).
function mapOf<T>(value: unknown, read: (entry: unknown, key: string) => T | undefined): Record<string, T> {
  const out: Record<string, T> = {};
  if (!isObject(value)) return out;
  for (const key of Object.keys(value)) {
    const entry = read(value[key], key);
    if (entry !== undefined) put(out, key, entry);
  }
  return out;
}

function sttDecodeSpeed(src: Src): number {
  const current = first(src, ['sttDecodeSpeed']);
  if (current !== undefined) return isNumber(current) ? decodeSpeed(current) : 3;
  const strategy = first(src, ['sttDecodeStrategy', 'stt_decode_strategy', 'whisperDecodeStrategy', 'whisper_decode_strategy']);
  if (strategy === undefined) return 3;
  if (strategy !== 'beam_search') return 0;
  const beam = num(src, ['sttBeamSize', 'stt_beam_size', 'whisperBeamSize', 'whisper_beam_size'], 0);
  return beam <= 2 ? 1 : clamp(Math.round(beam - 1), 1, 3);
}

function hideFromDock(src: Src): boolean {
  const value = first(src, ['hideFromDock', 'hide_from_dock']);
  if (value !== undefined) return typeof value === 'boolean' ? value : false;
  return !bool(src, ['showInDock', 'show_in_dock'], true);
}

function duckMode(src: Src): Settings['duckSystemAudioMode'] {
  const value = first(src, ['duckSystemAudioMode', 'duck_system_audio_mode']);
  if (value !== undefined) return value === 'off' || value === 'duck' || value === 'mute' ? value : 'off';
  return first(src, ['duckSystemAudioDuringRecording', 'duck_system_audio_during_recording']) === true ? 'duck' : 'off';
}

function speechEnhancement(src: Src): Settings['speechEnhancement'] {
  const value = first(src, ['speechEnhancement', 'speech_enhancement']);
  if (value !== undefined) {
    if (value === 'off' || value === 'on' || value === 'auto') return value;
    if (typeof value === 'boolean') return value ? 'on' : 'off';
    return 'off';
  }
  return first(src, ['speechEnhancementEnabled', 'speech_enhancement_enabled']) === true ? 'on' : 'off';
}

function retentionDays(src: Src): number {
  const value = first(src, ['historyRetentionDays', 'history_retention_days']);
  if (!isNumber(value)) return 30;
  if (value > 180) return 365;
  return RETENTION_DAYS.find((days) => days >= value) ?? 365;
}

function termEntries(src: Src): SttTermEntry[] {
  const value = first(src, ['sttTermEntries', 'stt_term_entries']);
  if (!Array.isArray(value)) return [];
  const out: SttTermEntry[] = [];
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const display = own(entry, 'display');
    const forms = first(entry, ['heardForms', 'heard_forms']);
    if (!isText(display) || display.trim() === '') continue;
    const heardForms = Array.isArray(forms) ? forms.filter((f): f is string => isText(f) && f.trim() !== '') : [];
    if (heardForms.length === 0) continue;
    out.push({ display, heardForms });
  }
  return out;
}

function orAuto(value: string): string {
  return value === '' ? 'auto' : value;
}

// Takes any value; a snapshot's `settings` member is read in its place. Never fails.
export function normalizeSettings(input: unknown): Settings {
  let src = asObject(input);
  const inner = own(src, 'settings');
  if (isObject(inner)) src = inner;
  const providers = first(src, ['providers']);
  return {
    networkTimeouts: networkTimeouts(src),
    sttModelPath: sttModelPath(src),
    sttCustomModelPaths: textList(first(src, ['sttCustomModelPaths'])),
    recordingHotkey: text(src, ['recordingHotkey', 'recording_hotkey', 'globalHotkey', 'global_hotkey'], 'RightCmd'),
    scenarioPickerHotkey: text(src, ['scenarioPickerHotkey', 'scenario_picker_hotkey'], 'RightOption'),
    settingsHotkey: text(src, ['settingsHotkey', 'settings_hotkey'], ''),
    sttIdleUnloadSecs: num(src, ['sttIdleUnloadSecs', 'stt_idle_unload_secs', 'whisperIdleUnloadSecs', 'whisper_idle_unload_secs'], 0),
    llmIdleUnloadSecs: num(src, ['llmIdleUnloadSecs', 'llm_idle_unload_secs'], 0),
    llmContextSize: num(src, ['llmContextSize', 'llm_context_size'], 8192),
    autoInsert: bool(src, ['autoInsert', 'auto_insert'], true),
    typingDelivery: bool(src, ['typingDelivery', 'typing_delivery'], false),
    providers: Array.isArray(providers) ? providers.filter(isObject).map(provider) : [],
    defaultProviderId: text(src, ['defaultProviderId', 'default_provider_id'], ''),
    trayVoiceScenarioId: text(src, ['trayVoiceScenarioId', 'tray_voice_scenario_id'], ''),
    traySelectionScenarioId: text(src, ['traySelectionScenarioId', 'tray_selection_scenario_id'], ''),
    hideFromDock: hideFromDock(src),
    appearance: text(src, ['appearance'], ''),
    accentColor: text(src, ['accentColor', 'accent_color'], ''),
    themeStyle: text(src, ['themeStyle', 'theme_style'], ''),
    launchAtLogin: bool(src, ['launchAtLogin', 'launch_at_login'], false),
    snapEnabled: bool(src, ['snapEnabled', 'snap_enabled'], true),
    prevScenarioHotkey: text(src, ['prevScenarioHotkey', 'prev_scenario_hotkey'], 'Option+ArrowLeft'),
    nextScenarioHotkey: text(src, ['nextScenarioHotkey', 'next_scenario_hotkey'], 'Option+ArrowRight'),
    voicePrevScenarioHotkey: text(src, ['voicePrevScenarioHotkey', 'voice_prev_scenario_hotkey'], 'Command+ArrowLeft'),
    voiceNextScenarioHotkey: text(src, ['voiceNextScenarioHotkey', 'voice_next_scenario_hotkey'], 'Command+ArrowRight'),
    audioBackend: first(src, ['audioBackend', 'audio_backend']) === 'voice' ? 'voice' : 'raw',
    duckSystemAudioMode: duckMode(src),
    duckSystemAudioLevel: oneOf(src, ['duckSystemAudioLevel', 'duck_system_audio_level'], ['light', 'medium', 'strong'], 'medium'),
    boostMicrophoneVolume: bool(src, ['boostMicrophoneVolume', 'boost_microphone_volume'], false),
    inputChannel: Math.max(0, num(src, ['inputChannel', 'input_channel'], 0)),
    selectedAudioDevice: text(src, ['selectedAudioDevice', 'selected_audio_device'], ''),
    uiLanguage: text(src, ['ui_language', 'uiLanguage'], ''),
    sttThreads: num(src, ['sttThreads', 'stt_threads', 'whisperThreads', 'whisper_threads'], 0),
    sttProvider: orAuto(text(src, ['sttProvider', 'stt_provider', 'whisperProvider', 'whisper_provider'], 'auto')),
    sttLanguage: orAuto(text(src, ['sttLanguage', 'stt_language'], 'auto')),
    sttDecodeSpeed: sttDecodeSpeed(src),
    sttDecodeMode: oneOf(src, ['sttDecodeMode', 'stt_decode_mode'], ['segmented', 'full_buffer'], 'segmented'),
    sttSpeedScaleV2: exactlyTrue(src, 'sttSpeedScaleV2'),
    rawAudioDefaultV2: exactlyTrue(src, 'rawAudioDefaultV2'),
    sttModelProfiles: mapOf(first(src, ['sttModelProfiles', 'stt_model_profiles']), (entry, key) => {
      if (key === '' || !isObject(entry)) return undefined;
      const language = own(entry, 'language');
      const speed = own(entry, 'speed');
      return { language: isText(language) && language !== '' ? language : 'auto', speed: isNumber(speed) ? decodeSpeed(speed) : 3 };
    }),
    sttVadProfiles: mapOf(first(src, ['sttVadProfiles']), (entry) => {
      if (!isObject(entry)) return undefined;
      const [threshold, minSpeechMs, minSilenceMs, edgePaddingMs] = ['threshold', 'minSpeechMs', 'minSilenceMs', 'edgePaddingMs'].map((k) => own(entry, k));
      if (!isNumber(threshold) || !isNumber(minSpeechMs) || !isNumber(minSilenceMs) || !isNumber(edgePaddingMs)) return undefined;
      return { threshold, minSpeechMs, minSilenceMs, edgePaddingMs };
    }),
    sttVadEnabled: bool(src, ['sttVadEnabled', 'stt_vad_enabled'], true),
    llmReasoningRefusals: mapOf(first(src, ['llmReasoningRefusals', 'llm_reasoning_refusals']), (entry) => (isNumber(entry) ? entry : undefined)),
    llmGuardrails: mapOf(first(src, ['llmGuardrails', 'llm_guardrails']), (entry) => {
      if (!isObject(entry)) return undefined;
      const check = first(entry, ['outputCheck', 'output_check']);
      return {
        fewShot: first(entry, ['fewShot', 'few_shot']) === true,
        outputCheck: check === 'off' || check === 'warn' ? check : 'block',
      };
    }),
    sttWhisperTailPaddings: num(src, ['sttWhisperTailPaddings', 'stt_whisper_tail_paddings'], 1000),
    sttBlankPenalty: num(src, ['sttBlankPenalty', 'stt_blank_penalty'], 0.7),
    sttTermDictionaryEnabled: bool(src, ['sttTermDictionaryEnabled', 'stt_term_dictionary_enabled'], false),
    sttHotwordsBiasingEnabled: bool(src, ['sttHotwordsBiasingEnabled', 'stt_hotwords_biasing_enabled'], false),
    speechEnhancement: speechEnhancement(src),
    sttItnMode: oneOf(src, ['sttItnMode', 'stt_itn_mode'], ['on', 'off', 'auto'], 'auto'),
    sttChunkLongAudioMode: oneOf(src, ['sttChunkLongAudioMode', 'stt_chunk_long_audio_mode'], ['on', 'off', 'auto'], 'auto'),
    historyEnabled: bool(src, ['historyEnabled', 'history_enabled'], false),
    historyMode: oneOf(src, ['historyMode', 'history_mode'], ['text_and_voice', 'text_only', 'voice_only'], 'text_and_voice'),
    historyRetentionDays: retentionDays(src),
    sttTermEntries: termEntries(src),
    autoUpdateCheckEnabled: bool(src, ['autoUpdateCheckEnabled', 'auto_update_check_enabled'], true),
    updateChannel: first(src, ['updateChannel', 'update_channel']) === 'beta' ? 'beta' : 'stable',
    autoUpdateCheckIntervalSecs: num(src, ['autoUpdateCheckIntervalSecs', 'auto_update_check_interval_secs'], 10800),
    skippedUpdateVersion: nonEmptyOrNull(src, ['skippedUpdateVersion', 'skipped_update_version']),
    lastUpdateCheckAt: nonEmptyOrNull(src, ['lastUpdateCheckAt', 'last_update_check_at']),
    logLevel: oneOf(src, ['logLevel', 'log_level'], ['error', 'info', 'debug', 'trace'], 'info'),
  };
}

export const DEFAULT_SETTINGS: Settings = normalizeSettings({});
