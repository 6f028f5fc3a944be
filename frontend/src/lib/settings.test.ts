// @vitest-environment node
import { describe, expect, it } from 'vitest';
import defaultSettings from '../../../src/settings/testdata/default_settings.json';
import { normalizeSettings } from './settings';

describe('normalizeSettings', () => {
  it.each([
    ['null', null],
    ['undefined', undefined],
    ['an array', [1, 2, { recordingHotkey: 'F1' }]],
    ['a number', 42],
    ['a text', 'settings'],
    ['an empty object', {}],
  ])('turns %s into the full default record', (_, input) => {
    const settings = normalizeSettings(input);
    expect(Object.keys(settings)).toHaveLength(61);
    expect(settings).toEqual(normalizeSettings({}));
    expect(settings).toMatchObject({
      recordingHotkey: 'RightCmd',
      scenarioPickerHotkey: 'RightOption',
      llmContextSize: 8192,
      sttDecodeSpeed: 3,
      historyRetentionDays: 30,
      autoUpdateCheckIntervalSecs: 10800,
      logLevel: 'info',
      updateChannel: 'stable',
      sttModelPath: { kind: 'notConfigured' },
      providers: [],
      sttCustomModelPaths: [],
      sttTermEntries: [],
      sttModelProfiles: {},
      sttVadProfiles: {},
      llmReasoningRefusals: {},
      llmGuardrails: {},
      skippedUpdateVersion: null,
      lastUpdateCheckAt: null,
    });
  });

  it('has the key set of the application settings record', () => {
    expect(new Set(Object.keys(normalizeSettings({})))).toEqual(new Set(Object.keys(defaultSettings)));
  });

  it('keeps the application defaults as they are', () => {
    expect(normalizeSettings(defaultSettings)).toEqual(defaultSettings);
  });

  it('reads a snapshot through its settings member', () => {
    const snapshot = { settings: { recordingHotkey: 'F9' }, scenarios: [], appVersion: '1.0.0' };
    expect(normalizeSettings(snapshot).recordingHotkey).toBe('F9');
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['retention 45 rounds up', { historyRetentionDays: 45 }, { historyRetentionDays: 90 }],
    ['retention 400 becomes a year', { historyRetentionDays: 400 }, { historyRetentionDays: 365 }],
    ['retention 7 stays', { historyRetentionDays: 7 }, { historyRetentionDays: 7 }],
    ['retention 181 becomes a year', { history_retention_days: 181 }, { historyRetentionDays: 365 }],
    ['retention -3 becomes a week', { historyRetentionDays: -3 }, { historyRetentionDays: 7 }],
    ['older model path', { whisperModelPath: '/m/a.bin' }, { sttModelPath: { kind: 'configured', path: '/m/a.bin' } }],
    ['blank model path', { sttModelPath: '  ' }, { sttModelPath: { kind: 'notConfigured' } }],
    ['configured without path', { sttModelPath: { kind: 'configured', path: ' ' } }, { sttModelPath: { kind: 'notConfigured' } }],
    ['showInDock false', { showInDock: false }, { hideFromDock: true }],
    ['hideFromDock wins over showInDock', { hideFromDock: false, showInDock: false }, { hideFromDock: false }],
    ['beam search 5', { sttDecodeStrategy: 'beam_search', sttBeamSize: 5 }, { sttDecodeSpeed: 3 }],
    ['beam search 2', { sttDecodeStrategy: 'beam_search', sttBeamSize: 2 }, { sttDecodeSpeed: 1 }],
    ['beam search 3', { whisper_decode_strategy: 'beam_search', whisperBeamSize: 3 }, { sttDecodeSpeed: 2 }],
    ['beam search without size', { sttDecodeStrategy: 'beam_search' }, { sttDecodeSpeed: 1 }],
    ['greedy', { sttDecodeStrategy: 'greedy' }, { sttDecodeSpeed: 0 }],
    ['current speed wins', { sttDecodeSpeed: 1.6, sttDecodeStrategy: 'greedy' }, { sttDecodeSpeed: 2 }],
    ['speed clamped', { sttDecodeSpeed: 9 }, { sttDecodeSpeed: 3 }],
    ['timeouts', { networkTimeouts: { llmConnectSecs: 0.4 } }, { networkTimeouts: { llmConnectSecs: 1, providerCheckSecs: 15, downloadConnectSecs: 10, downloadReadSecs: 15 } }],
    ['timeouts clamped and rounded', { networkTimeouts: { providerCheckSecs: 1000, downloadReadSecs: 7.5 } }, { networkTimeouts: { llmConnectSecs: 10, providerCheckSecs: 300, downloadConnectSecs: 10, downloadReadSecs: 8 } }],
    ['timeouts not an object', { networkTimeouts: [5] }, { networkTimeouts: { llmConnectSecs: 10, providerCheckSecs: 15, downloadConnectSecs: 10, downloadReadSecs: 15 } }],
    ['enhancement true', { speechEnhancement: true }, { speechEnhancement: 'on' }],
    ['enhancement false', { speechEnhancement: false }, { speechEnhancement: 'off' }],
    ['older enhancement', { speechEnhancementEnabled: true }, { speechEnhancement: 'on' }],
    ['enhancement auto', { speech_enhancement: 'auto' }, { speechEnhancement: 'auto' }],
    ['enhancement malformed', { speechEnhancement: 'loud', speechEnhancementEnabled: true }, { speechEnhancement: 'off' }],
    ['older ducking', { duckSystemAudioDuringRecording: true }, { duckSystemAudioMode: 'duck' }],
    ['ducking mute', { duck_system_audio_mode: 'mute' }, { duckSystemAudioMode: 'mute' }],
    ['a malformed first name hides later ones', { recordingHotkey: 5, recording_hotkey: 'F2' }, { recordingHotkey: 'RightCmd' }],
    ['a null first name passes to later ones', { recordingHotkey: null, globalHotkey: 'F3' }, { recordingHotkey: 'F3' }],
    ['older names only read', { recording_hotkey: 'F4' }, { recordingHotkey: 'F4' }],
    ['ui_language read first', { ui_language: 'ru', uiLanguage: 'en' }, { uiLanguage: 'ru' }],
    ['empty provider', { sttProvider: '' }, { sttProvider: 'auto' }],
    ['empty stt language', { stt_language: '' }, { sttLanguage: 'auto' }],
    ['audio backend', { audioBackend: 'coreaudio' }, { audioBackend: 'raw' }],
    ['negative channel', { inputChannel: -2 }, { inputChannel: 0 }],
    ['beta channel', { update_channel: 'beta' }, { updateChannel: 'beta' }],
    ['other channel', { updateChannel: 'nightly' }, { updateChannel: 'stable' }],
    ['empty skipped version', { skippedUpdateVersion: '' }, { skippedUpdateVersion: null }],
    ['skipped version', { skipped_update_version: '1.2.3' }, { skippedUpdateVersion: '1.2.3' }],
    ['speed scale only when true', { sttSpeedScaleV2: 'true', rawAudioDefaultV2: true }, { sttSpeedScaleV2: false, rawAudioDefaultV2: true }],
    ['log level', { logLevel: 'verbose' }, { logLevel: 'info' }],
    ['NaN-like numbers', { llmContextSize: '4096' }, { llmContextSize: 8192 }],
    ['custom paths', { sttCustomModelPaths: ['/a', '', ' ', 3, '/b'] }, { sttCustomModelPaths: ['/a', '/b'] }],
  ])('%s', (_, input, expected) => {
    expect(normalizeSettings(input)).toMatchObject(expected);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['chatgpt without auth', { id: 'c', chatgpt: { account_id: 'acc', planType: '', email: 'a@b' } }, { auth: 'ssoPending', chatgpt: { accountId: 'acc', email: 'a@b' } }],
    ['retries clamped', { maxRetries: 9 }, { maxRetries: 5 }],
    ['timeout clamped', { timeoutSecs: 5 }, { timeoutSecs: 10 }],
    ['key set', { api_key_set: true }, { auth: 'keySet', apiKeySet: true }],
    ['nothing', {}, { id: '', name: 'Provider', baseUrl: '', apiKind: 'openaiCompatible', auth: 'missing', maxRetries: 2, timeoutSecs: 60 }],
    ['explicit auth kept', { auth: 'missing', apiKeySet: true }, { auth: 'missing' }],
    ['older names', { base_url: 'https://x', default_model: 'm', api_kind: 'responses', max_retries: 0 }, { baseUrl: 'https://x', defaultModel: 'm', apiKind: 'responses', maxRetries: 0 }],
  ])('provider: %s', (_, input, expected) => {
    const [provider] = normalizeSettings({ providers: [input] }).providers;
    expect(provider).toMatchObject(expected);
    if (!('chatgpt' in input)) expect(provider).not.toHaveProperty('chatgpt');
  });

  it('cleans maps entry by entry and keeps a "__proto__" key as an entry', () => {
    const stored = JSON.parse(`{
      "sttModelProfiles": {"__proto__": {"language": "", "speed": 7}, "": {"language": "ru"}, "m": 3, "k": {"language": "ru", "speed": 1}},
      "sttVadProfiles": {"a": {"threshold": 0.5, "minSpeechMs": 1, "minSilenceMs": 2, "edgePaddingMs": 3}, "b": {"threshold": 0.5}},
      "llm_reasoning_refusals": {"p::m": 3, "x": "no", "__proto__": 1},
      "llmGuardrails": {"g": {"few_shot": true, "output_check": "warn"}, "h": {"fewShot": 1, "outputCheck": "loud"}}
    }`);
    const settings = normalizeSettings(stored);
    expect(Object.keys(settings.sttModelProfiles)).toEqual(['__proto__', 'k']);
    expect(Object.getOwnPropertyDescriptor(settings.sttModelProfiles, '__proto__')?.value).toEqual({ language: 'auto', speed: 3 });
    expect(Object.getPrototypeOf(settings.sttModelProfiles)).toBe(Object.prototype);
    expect(settings.sttModelProfiles.k).toEqual({ language: 'ru', speed: 1 });
    expect(settings.sttVadProfiles).toEqual({ a: { threshold: 0.5, minSpeechMs: 1, minSilenceMs: 2, edgePaddingMs: 3 } });
    expect(Object.keys(settings.llmReasoningRefusals)).toEqual(['p::m', '__proto__']);
    expect(settings.llmGuardrails).toEqual({ g: { fewShot: true, outputCheck: 'warn' }, h: { fewShot: false, outputCheck: 'block' } });
    expect(JSON.parse(JSON.stringify(settings)).sttModelProfiles.__proto__).toEqual({ language: 'auto', speed: 3 });
  });

  it('keeps term entries with a display text and at least one heard form', () => {
    const settings = normalizeSettings({
      stt_term_entries: [
        { display: 'Kubernetes', heard_forms: ['кубернетес', '', 4] },
        { display: '', heardForms: ['x'] },
        { display: 'Empty', heardForms: [''] },
        'text',
        { display: 'Go', heardForms: ['гоу'] },
      ],
    });
    expect(settings.sttTermEntries).toEqual([
      { display: 'Kubernetes', heardForms: ['кубернетес'] },
      { display: 'Go', heardForms: ['гоу'] },
    ]);
  });

  it('writes only current names', () => {
    const settings = normalizeSettings({ recording_hotkey: 'F1', whisper_threads: 4, show_in_dock: true });
    expect(Object.keys(settings)).not.toContain('recording_hotkey');
    expect(settings.sttThreads).toBe(4);
  });
});
