import { describe, expect, it } from 'vitest';
import { normalizeSettings, type ProviderRecord } from '../../../lib/settings';
import {
  addChatgpt,
  committedTimeout,
  entitlementWarning,
  httpWarning,
  keyAllowedOver,
  keyModeOf,
  modelListCacheKey,
  newProvider,
  PRESETS,
  QUICK_URLS,
  readVerifyAnswer,
  refusesKey,
  removeProviders,
  resultApplies,
  savedProvider,
  typedRetries,
  typedTimeout,
  withGuard,
  withSavedProvider,
} from './rules';

const provider = (over: Partial<ProviderRecord>): ProviderRecord => ({ ...newProvider('P', 'https://x.example/v1', 1), ...over });

describe('verification', () => {
  it.each([
    ['sk-1', { keyMode: 'replace', apiKey: 'sk-1' }],
    ['  sk-2 \t', { keyMode: 'replace', apiKey: 'sk-2' }],
    ['   ', { keyMode: 'unchanged' }],
    ['', { keyMode: 'unchanged' }],
    [null, { keyMode: 'unchanged' }],
  ])('a typed key %j sends %j', (typed, mode) => {
    expect(keyModeOf(typed)).toEqual(mode);
  });

  it.each([
    [3, 3, true],
    [3, 4, false],
    [0, 1, false],
  ])('a result sent at revision %i applies at %i: %s', (sent, now, applies) => {
    expect(resultApplies(sent, now)).toBe(applies);
  });

  it.each([
    [{ state: 'modelsLoaded', models: { items: ['a', 5, 'b'], nextCursor: null, complete: true } }, { state: 'modelsLoaded', models: { items: ['a', 'b'], nextCursor: null, complete: true } }],
    [{ state: 'needsModelVerification' }, { state: 'needsModelVerification' }],
    [{ state: 'modelVerified' }, { state: 'modelVerified' }],
    [{ state: 'failed', error: { code: 'authRejected', message: 'The API key was rejected.', field: 'apiKey' } }, { state: 'failed', error: { code: 'authRejected', message: 'The API key was rejected.', field: 'apiKey', detail: null } }],
    [{ state: 'failed', error: { code: 'rateLimited', message: 'm', field: 'other' } }, { state: 'failed', error: { code: 'rateLimited', message: 'm', field: null, detail: null } }],
    [
      { state: 'failed', error: { code: 'networkFailure', message: 'Could not reach 127.0.0.1.', field: 'baseUrl', detail: 'Failed to connect to 127.0.0.1 port 1' } },
      { state: 'failed', error: { code: 'networkFailure', message: 'Could not reach 127.0.0.1.', field: 'baseUrl', detail: 'Failed to connect to 127.0.0.1 port 1' } },
    ],
  ])('reads the answer %j', (answer, read) => {
    expect(readVerifyAnswer(answer)).toEqual(read);
  });
});

describe('presets and quick URLs', () => {
  it('offers each service on its own API host with the given path', () => {
    expect(PRESETS.map((p) => [p.name, new URL(p.baseUrl).protocol, new URL(p.baseUrl).pathname])).toEqual([
      ['OpenCode Zen', 'https:', '/zen/v1'],
      ['Ollama Cloud', 'https:', '/v1'],
      ['OpenRouter', 'https:', '/api/v1'],
      ['Google Gemini', 'https:', '/v1beta/openai'],
      ['Groq', 'https:', '/openai/v1'],
      ['DeepSeek', 'https:', '/v1'],
      ['Mistral', 'https:', '/v1'],
    ]);
    expect(new Set(PRESETS.map((p) => new URL(p.baseUrl).host)).size).toBe(PRESETS.length);
  });

  it('quick URLs reuse the presets and end with the local Ollama server', () => {
    expect(QUICK_URLS.map((q) => q.name)).toEqual(['OpenAI', 'OpenCode Zen', 'Gemini', 'Ollama Cloud', 'Ollama local']);
    expect(QUICK_URLS[2]!.baseUrl).toBe(PRESETS[3]!.baseUrl);
    expect(QUICK_URLS[4]!.baseUrl).toBe('http://localhost:11434/v1');
    expect(new URL(QUICK_URLS[0]!.baseUrl).pathname).toBe('/v1');
  });
});

describe('plain HTTP', () => {
  it.each([
    ['https://api.example.com/v1', null, true],
    ['http://localhost:11434/v1', null, true],
    ['http://127.0.0.1:8080/v1', null, true],
    ['http://[::1]:8080/v1', null, true],
    ['http://10.1.2.3/v1', 'private', true],
    ['http://172.16.0.1/v1', 'private', true],
    ['http://172.31.9.9/v1', 'private', true],
    ['http://192.168.1.5/v1', 'private', true],
    ['http://[fc00::1]/v1', 'public', true],
    ['http://[fd12::1]/v1', 'public', true],
    ['http://[::ffff:192.168.0.2]/v1', 'public', true],
    ['http://printer.local/v1', 'private', false],
    ['http://172.32.0.1/v1', 'public', false],
    ['http://172.15.0.1/v1', 'public', false],
    ['http://api.example.com/v1', 'public', false],
    ['http://8.8.8.8/v1', 'public', false],
    ['http://[2001:db8::1]/v1', 'public', false],
    ['not a url', null, true],
  ])('%s warns %j and lets a key through: %s', (url, warning, allowed) => {
    expect(httpWarning(url)).toBe(warning);
    expect(keyAllowedOver(url)).toBe(allowed);
  });

  it.each([
    [provider({ baseUrl: 'http://api.example.com/v1' }), 'sk', true],
    [provider({ baseUrl: 'http://api.example.com/v1', apiKeySet: true }), '', true],
    [provider({ baseUrl: 'http://api.example.com/v1' }), '', false],
    [provider({ baseUrl: 'http://api.example.com/v1', apiKind: 'ollamaLocal' }), 'sk', false],
    [provider({ baseUrl: 'https://api.example.com/v1' }), 'sk', false],
    [provider({ baseUrl: 'http://192.168.1.5/v1' }), 'sk', false],
  ])('refuses a key to %j typed %j: %s', (p, typed, refused) => {
    expect(refusesKey(p, typed)).toBe(refused);
  });
});

describe('answer guard overrides', () => {
  const defaults = { fewShot: true, outputCheck: 'block' } as const;
  it.each([
    [{ fewShot: true, outputCheck: 'warn' }, { 'p::m': { fewShot: true, outputCheck: 'warn' } }],
    [{ fewShot: false, outputCheck: 'block' }, { 'p::m': { fewShot: false, outputCheck: 'block' } }],
    [{ fewShot: true, outputCheck: 'block' }, {}],
  ] as const)('%j is kept as %j', (profile, expected) => {
    expect(withGuard({ 'p::m': { fewShot: false, outputCheck: 'off' } }, 'p::m', profile, defaults)).toEqual(expected);
  });
  it('leaves other overrides alone', () => {
    expect(withGuard({ 'q::m': { fewShot: false, outputCheck: 'off' } }, 'p::m', defaults, defaults)).toEqual({ 'q::m': { fewShot: false, outputCheck: 'off' } });
  });
});

describe('field clamps', () => {
  it.each([
    ['5', 5, 10],
    ['0', 1, 10],
    ['60', 60, 60],
    ['900', 600, 600],
    ['abc', 10, 10],
    ['', 10, 10],
  ])('a time-out typed %j reads %i and is left as %i', (typed, reading, left) => {
    expect(typedTimeout(typed)).toBe(reading);
    expect(committedTimeout(typedTimeout(typed))).toBe(left);
  });
  it.each([
    ['3', 3],
    ['-1', 0],
    ['9', 5],
    ['x', 0],
  ])('retries typed %j are %i', (typed, value) => {
    expect(typedRetries(typed)).toBe(value);
  });
});

describe('subscription', () => {
  it.each([
    ['plus', true],
    ['free', true],
    [null, true],
    ['', true],
    ['Pro', false],
    ['chatgpt_codex', false],
    ['TEAM', false],
    ['enterprise', false],
  ])('plan %j warns: %s', (plan, warns) => {
    expect(entitlementWarning(plan)).toBe(warns);
  });

  it('adds one ChatGPT provider, the default only when there was none', () => {
    const empty = normalizeSettings({ settings: {} });
    const added = addChatgpt(empty, { accountId: 'acc', planType: 'plus', email: 'a@b.c', defaultModel: 'gpt-5.5' }, 7)!;
    expect(added.providers).toEqual([
      { id: 'chatgpt-7', name: 'ChatGPT', baseUrl: '', apiKeySet: false, defaultModel: 'gpt-5.5', apiKind: 'openaiCompatible', auth: 'ssoPending', maxRetries: 2, timeoutSecs: 60, chatgpt: { accountId: 'acc', planType: 'plus', email: 'a@b.c' } },
    ]);
    expect(added.defaultProviderId).toBe('chatgpt-7');
    expect(addChatgpt({ ...empty, ...added }, { accountId: 'acc' }, 8)).toBeNull();
  });
});

describe('records', () => {
  const settings = (ids: string[], def: string) => ({ ...normalizeSettings({ settings: {} }), providers: ids.map((id) => provider({ id })), defaultProviderId: def });
  it.each([
    [['a', 'b', 'c'], 'b', 'b', 'a'],
    [['a', 'b', 'c'], 'a', 'b', 'a'],
    [['a'], 'a', 'a', ''],
  ])('removing from %j with default %s the provider %s leaves default %j', (ids, def, removed, left) => {
    expect(removeProviders(settings(ids, def), (p) => p.id === removed).defaultProviderId).toBe(left);
  });

  it.each([
    [provider({}), true, true, 'keySet'],
    [provider({}), false, false, 'missing'],
    [provider({ apiKeySet: true }), false, true, 'keySet'],
    [provider({ apiKind: 'ollamaLocal' }), false, true, 'keySet'],
  ])('a verified %j with a replaced key %s has apiKeySet %s', (p, replaced, set, auth) => {
    expect(savedProvider(p, replaced)).toMatchObject({ apiKeySet: set, auth });
  });

  it('a saved provider replaces its id or is appended, the first becoming the default', () => {
    const first = withSavedProvider(settings([], ''), provider({ id: 'n' }));
    expect(first.defaultProviderId).toBe('n');
    const second = withSavedProvider({ ...settings([], ''), ...first }, provider({ id: 'm' }));
    expect(second.providers.map((p) => p.id)).toEqual(['n', 'm']);
    expect(second.defaultProviderId).toBe('n');
    expect(withSavedProvider({ ...settings([], ''), ...second }, provider({ id: 'n', name: 'R' })).providers.map((p) => p.name)).toEqual(['R', 'P']);
  });

  it('the model list cache key follows the provider and its list revision', () => {
    expect(modelListCacheKey('p', 0)).not.toBe(modelListCacheKey('p', 1));
    expect(modelListCacheKey('p', 1)).not.toBe(modelListCacheKey('q', 1));
    expect(modelListCacheKey('p', 1)).toBe(modelListCacheKey('p', 1));
  });
});
