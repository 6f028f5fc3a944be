// @vitest-environment node
import type { i18n as I18n } from 'i18next';
import { beforeAll, describe, expect, it } from 'vitest';
import { normalizeSettings, type ProviderRecord, type Settings } from '../../lib/settings';
import { translations } from '../../test/i18n';
import { placeOf, providerRoute, readRoute } from './route';
import { statusLine } from './status';
import { numberedZones } from './tabs';
import { validateSettings, validationText } from './validation';

let en: I18n;
beforeAll(async () => {
  en = await translations('en');
});

const provider = (p: Partial<ProviderRecord>): ProviderRecord => ({
  id: 'p',
  name: 'Mine',
  baseUrl: 'https://api.example.com/v1',
  apiKeySet: true,
  defaultModel: 'm',
  apiKind: 'openaiCompatible',
  auth: 'keySet',
  maxRetries: 2,
  timeoutSecs: 30,
  ...p,
});
const valid = normalizeSettings({ recordingHotkey: 'Ctrl+Space', scenarioPickerHotkey: 'Ctrl+Shift+Space' });

describe('validation', () => {
  it.each<[string, Partial<Settings>, string | null]>([
    ['a valid record', {}, null],
    ['empty recording hotkey', { recordingHotkey: '  ' }, 'Recording Hotkey must not be empty'],
    ['trailing blank on the recording hotkey', { recordingHotkey: 'Ctrl+Space ' }, 'Recording Hotkey must not have leading/trailing spaces'],
    ['the recording hotkey is checked before the picker', { recordingHotkey: '', scenarioPickerHotkey: '' }, 'Recording Hotkey must not be empty'],
    ['empty picker hotkey', { scenarioPickerHotkey: '' }, 'Scenario Picker Hotkey must not be empty'],
    ['leading blank on the picker hotkey', { scenarioPickerHotkey: ' Ctrl+K' }, 'Scenario Picker Hotkey must not have leading/trailing spaces'],
    ['negative speech unload time-out', { sttIdleUnloadSecs: -1 }, 'Speech-to-text unload timeout must be 0 or greater'],
    ['model unload time-out not finite', { llmIdleUnloadSecs: Number.NaN }, 'Model unload timeout must be 0 or greater'],
    ['provider without a name', { providers: [provider({ name: ' ' })] }, 'Provider name must not be empty'],
    ['a ChatGPT provider without a model', { providers: [provider({ defaultModel: ' ', chatgpt: { accountId: 'acc' } })] }, 'Provider model must not be empty'],
    ['a provider verified before its model was picked passes', { providers: [provider({ defaultModel: '' }), provider({ apiKind: 'ollamaLocal', defaultModel: '' })] }, null],
    ['provider without a URL', { providers: [provider({ baseUrl: '' })] }, 'Provider base URL must not be empty'],
    ['provider URL that does not parse', { providers: [provider({ baseUrl: 'not a url' })] }, 'Invalid URL for provider Mine'],
    ['provider URL of another scheme', { providers: [provider({ baseUrl: 'ftp://example.com' })] }, 'Provider URL must be http/https: Mine'],
    ['the first failing provider wins', { providers: [provider({}), provider({ name: 'Second', baseUrl: 'file:///x' }), provider({ name: '' })] }, 'Provider URL must be http/https: Second'],
    ['the local engine passes with empty model and URL', { providers: [provider({ apiKind: 'localEngine', defaultModel: '', baseUrl: '' })] }, null],
    ['a ChatGPT provider passes with an empty URL', { providers: [provider({ baseUrl: '', chatgpt: { accountId: 'acc' } })] }, null],
  ])('%s', (_name, change, expected) => {
    const failure = validateSettings({ ...valid, ...change });
    expect(failure ? validationText(failure, en.t) : null).toBe(expected);
  });
});

describe('title bar status', () => {
  it.each<[string, Parameters<typeof statusLine>, { dot: string | null; key: string | null; text?: string; action: string | null; danger?: boolean } | null]>([
    ['unsaved provider while ready', ['ready', '', true], { dot: 'warning', key: 'settings.footer.unsaved_provider', action: 'openProvider' }],
    ['unsaved provider after a save', ['saved', '', true], { dot: 'warning', key: 'settings.footer.unsaved_provider', action: 'openProvider' }],
    ['ready', ['ready', '', false], { dot: 'ok', key: 'settings.footer.ready', action: null }],
    ['saving, with or without providers', ['saving', '', true], { dot: 'accent', key: 'settings.footer.saving', action: null }],
    ['saved', ['saved', '', false], { dot: 'ok', key: 'settings.footer.saved', action: null }],
    ['saved with warnings', ['warning', 'Ctrl+K is taken', false], { dot: 'danger', key: 'settings.footer.saved_with_warnings', action: null }],
    ['failed without a text', ['failed', '', false], { dot: 'danger', key: 'settings.footer.save_failed', action: 'retrySave' }],
    ['failed with the error text', ['failed', 'Store error: disk full', true], { dot: 'danger', key: null, text: 'Store error: disk full', action: 'retrySave' }],
    ['an error text while ready (hotkey warnings)', ['ready', 'Ctrl+K is taken', true], { dot: null, key: null, text: 'Ctrl+K is taken', action: null, danger: true }],
  ])('%s', (_name, args, expected) => {
    expect(statusLine(...args)).toMatchObject(expected ?? {});
  });

  it('keeps the hotkey warnings visible under "saved with warnings"', () => {
    expect(statusLine('warning', 'a\nb', false)?.detail).toBe('a\nb');
  });
});

describe('routes', () => {
  it.each<[unknown, string | null, string | null, string | null]>([
    // payload, tab, audio sub-tab, provider id
    [{ requestId: 1, target: { kind: 'permissions' }, recoverySessionId: null }, 'permissions', null, null],
    [{ requestId: 2, target: { kind: 'sttModel' } }, 'audio', 'model', null],
    [{ requestId: 3, target: { kind: 'audioInput' }, recoverySessionId: 7 }, 'audio', 'input', null],
    [{ requestId: 4, target: { kind: 'provider', providerId: 'openai' } }, 'ai', null, 'openai'],
    [{ requestId: 5, target: { kind: 'provider', providerId: null } }, 'ai', null, null],
    [{ requestId: 6, target: { kind: 'elsewhere' } }, null, null, null],
    [{ target: { kind: 'permissions' } }, null, null, null],
    [null, null, null, null],
  ])('%j', (payload, tab, sub, providerId) => {
    const route = readRoute(payload);
    expect(route ? placeOf(route) : null).toEqual(tab ? { tab, audioSubTab: sub, providerId } : null);
  });

  it('reads the recovery session, and keeps it in routes made inside the window', () => {
    const route = readRoute({ requestId: 3, target: { kind: 'audioInput' }, recoverySessionId: 7 });
    expect(route?.recoverySessionId).toBe(7);
    expect(providerRoute('p1', route, 1700000000000)).toEqual({ requestId: 1700000000000, target: { kind: 'provider', providerId: 'p1' }, recoverySessionId: 7 });
    expect(providerRoute('p1', null, 5).recoverySessionId).toBeNull();
  });
});

describe('sidebar', () => {
  it('numbers the items through all zones and shows the ranges of the labelled zones', () => {
    const zones = numberedZones();
    expect(zones.map((z) => z.numbers.join(' '))).toEqual(['01 02 03 04 05', '06 07', '08 09']);
    expect(zones.map((z) => z.range)).toEqual([null, '06–07', '08–09']);
  });
});
