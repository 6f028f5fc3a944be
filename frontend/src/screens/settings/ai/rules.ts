// The AI tab's rules over plain data: what a verification sends, which results still apply, the
// presets, the plain-HTTP warning and refusal, the answer-guard overrides, the field clamps, the
// subscription's plan warning and the provider records the tab creates, saves and removes.
import type { LlmGuardrail, ProviderRecord, Settings } from '../../../lib/settings';

export const LOCAL_ENGINE_ID = 'local-engine';
export const OLLAMA_LOCAL = 'ollamaLocal';
export const OPENAI_COMPATIBLE = 'openaiCompatible';
export const API_KINDS = [
  { value: OPENAI_COMPATIBLE, label: 'OpenAI-compatible' },
  { value: OLLAMA_LOCAL, label: 'Ollama (local)' },
] as const;

// ---- Verification ---------------------------------------------------------------------------

export type KeyMode = { keyMode: 'replace'; apiKey: string } | { keyMode: 'unchanged' };

// A typed key replaces the stored one only when it holds more than white space.
export function keyModeOf(typedKey: string | null | undefined): KeyMode {
  const trimmed = (typedKey ?? '').trim();
  return trimmed ? { keyMode: 'replace', apiKey: trimmed } : { keyMode: 'unchanged' };
}

// A check's result is applied only while the provider is at the revision the check was sent
// with, so a late answer never overwrites newer edits.
export function resultApplies(sentRevision: number, currentRevision: number): boolean {
  return sentRevision === currentRevision;
}

export interface ProviderFailure {
  code: string;
  message: string;
  field: 'apiKey' | 'baseUrl' | null;
  // The cause in the transport's words ("Failed to connect to …"), when the application has it.
  detail: string | null;
}

export type VerifyAnswer =
  | { state: 'modelsLoaded'; models: { items: string[]; nextCursor: string | null; complete: boolean } }
  | { state: 'needsModelVerification' }
  | { state: 'modelVerified' }
  | { state: 'failed'; error: ProviderFailure };

// Reads an answer of `verify_and_save_provider` or `verify_model_and_save`; anything else is a
// failure the user can read.
export function readVerifyAnswer(value: unknown): VerifyAnswer {
  const v = (value ?? {}) as Record<string, unknown>;
  if (v.state === 'modelsLoaded') {
    const m = (v.models ?? {}) as Record<string, unknown>;
    const items = Array.isArray(m.items) ? m.items.filter((i): i is string => typeof i === 'string') : [];
    return { state: 'modelsLoaded', models: { items, nextCursor: typeof m.nextCursor === 'string' ? m.nextCursor : null, complete: m.complete !== false } };
  }
  if (v.state === 'needsModelVerification' || v.state === 'modelVerified') return { state: v.state };
  const e = (v.error ?? {}) as Record<string, unknown>;
  const field = e.field === 'apiKey' || e.field === 'baseUrl' ? e.field : null;
  return {
    state: 'failed',
    error: { code: typeof e.code === 'string' ? e.code : 'temporarilyUnavailable', message: typeof e.message === 'string' ? e.message : String(value), field, detail: typeof e.detail === 'string' && e.detail !== '' ? e.detail : null },
  };
}

// ---- Presets ----------------------------------------------------------------------------------

export interface Preset {
  name: string;
  baseUrl: string;
}

// The add menu's services after the empty API-key provider, each on its public
// OpenAI-compatible API root.
export const PRESETS: readonly Preset[] = [
  { name: 'OpenCode Zen', baseUrl: 'https://opencode.ai/zen/v1' },
  { name: 'Ollama Cloud', baseUrl: 'https://ollama.com/v1' },
  { name: 'OpenRouter', baseUrl: 'https://openrouter.ai/api/v1' },
  { name: 'Google Gemini', baseUrl: 'https://generativelanguage.googleapis.com/v1beta/openai' },
  { name: 'Groq', baseUrl: 'https://api.groq.com/openai/v1' },
  { name: 'DeepSeek', baseUrl: 'https://api.deepseek.com/v1' },
  { name: 'Mistral', baseUrl: 'https://api.mistral.ai/v1' },
];

function presetUrl(name: string): string {
  return PRESETS.find((p) => p.name === name)?.baseUrl ?? '';
}

// Offered while a provider's base URL is empty.
export const QUICK_URLS: readonly Preset[] = [
  { name: 'OpenAI', baseUrl: 'https://api.openai.com/v1' },
  { name: 'OpenCode Zen', baseUrl: presetUrl('OpenCode Zen') },
  { name: 'Gemini', baseUrl: presetUrl('Google Gemini') },
  { name: 'Ollama Cloud', baseUrl: presetUrl('Ollama Cloud') },
  { name: 'Ollama local', baseUrl: 'http://localhost:11434/v1' },
];

// ---- Plain HTTP ---------------------------------------------------------------------------------

interface HttpHost {
  host: string;
}

function httpHost(url: string): HttpHost | null {
  let parsed: URL;
  try {
    parsed = new URL(url.trim());
  } catch {
    return null;
  }
  if (parsed.protocol !== 'http:') return null;
  return { host: parsed.hostname.toLowerCase() };
}

function privateV4(host: string): boolean | null {
  const parts = host.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return null;
  const [a, b] = parts.map(Number) as [number, number];
  if (a === 127) return true;
  return a === 10 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

function loopback(host: string): boolean {
  return host === 'localhost' || host === '[::1]' || host === '::1' || host.startsWith('127.');
}

// The note under the base URL: none for https, for loopback or for what does not parse; "private"
// for a local network; "public" for any other http host.
export function httpWarning(url: string): 'private' | 'public' | null {
  const parsed = httpHost(url);
  if (!parsed) return null;
  const { host } = parsed;
  if (loopback(host)) return null;
  if (host.startsWith('10.') || host.startsWith('192.168.') || /^172\.(1[6-9]|2\d|3[01])\./.test(host) || host.endsWith('.local')) return 'private';
  return 'public';
}

// Whether an API key may go to this base URL: over https always; over plain http only to this
// computer or a private address (127/8, ::1, 10/8, 172.16/12, 192.168/16, fc00::/7). The back end
// refuses the same, before it sends anything.
export function keyAllowedOver(url: string): boolean {
  const parsed = httpHost(url);
  if (!parsed) return true;
  const { host } = parsed;
  if (host === 'localhost') return true;
  const v4 = privateV4(host);
  if (v4 !== null) return v4;
  if (host.startsWith('[') && host.endsWith(']')) {
    const inner = host.slice(1, -1);
    if (inner === '::1') return true;
    const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(inner);
    if (mapped) return privateV4(mapped[1]!) === true;
    // The URL parser writes a mapped address in hex groups.
    const hexMapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(inner);
    if (hexMapped) {
      const hi = parseInt(hexMapped[1]!, 16);
      const lo = parseInt(hexMapped[2]!, 16);
      return privateV4(`${hi >> 8}.${hi & 255}.${lo >> 8}.${lo & 255}`) === true;
    }
    const firstGroup = inner.split(':')[0] ?? '';
    return firstGroup.length === 4 && /^f[cd]/.test(firstGroup);
  }
  return false;
}

// A verification that would send a key in clear text across the internet is refused in the tab.
export function refusesKey(provider: ProviderRecord, typedKey: string | null | undefined): boolean {
  if (provider.apiKind !== OPENAI_COMPATIBLE) return false;
  const carriesKey = keyModeOf(typedKey).keyMode === 'replace' || provider.apiKeySet;
  return carriesKey && !keyAllowedOver(provider.baseUrl);
}

// ---- Answer guard -------------------------------------------------------------------------------

export function guardKey(providerId: string, model: string): string {
  return `${providerId}::${model}`;
}

function sameGuard(a: LlmGuardrail, b: LlmGuardrail): boolean {
  return a.fewShot === b.fewShot && a.outputCheck === b.outputCheck;
}

// The overrides with `profile` set for the provider and model: kept only while it differs from
// the default.
export function withGuard(guardrails: Record<string, LlmGuardrail>, key: string, profile: LlmGuardrail, defaults: LlmGuardrail): Record<string, LlmGuardrail> {
  const next = { ...guardrails };
  if (sameGuard(profile, defaults)) delete next[key];
  else next[key] = { fewShot: profile.fewShot, outputCheck: profile.outputCheck };
  return next;
}

export function readGuard(value: unknown): LlmGuardrail | null {
  const v = (value ?? null) as Record<string, unknown> | null;
  if (!v || typeof v.fewShot !== 'boolean') return null;
  if (v.outputCheck !== 'off' && v.outputCheck !== 'warn' && v.outputCheck !== 'block') return null;
  return { fewShot: v.fewShot, outputCheck: v.outputCheck };
}

// ---- Fields -------------------------------------------------------------------------------------

function integer(text: string): number | null {
  const n = Number.parseInt(text.trim(), 10);
  return Number.isFinite(n) ? n : null;
}

// While typing: 1..600, 10 for what is no number. Leaving the field raises it to at least 10.
export function typedTimeout(text: string): number {
  const n = integer(text);
  return n === null ? 10 : Math.min(600, Math.max(1, n));
}
export function committedTimeout(value: number): number {
  return Math.min(600, Math.max(10, value));
}

export function typedRetries(text: string): number {
  const n = integer(text);
  return n === null ? 0 : Math.min(5, Math.max(0, n));
}

export function typedUnloadSecs(text: string): number {
  const n = integer(text);
  return n === null ? 0 : Math.min(86400, Math.max(0, n));
}

// ---- Subscription ------------------------------------------------------------------------------

// Plans that are known to include the subscription's coding models.
export function entitlementWarning(planType: string | null | undefined): boolean {
  const plan = (planType ?? '').toLowerCase();
  return !['pro', 'codex', 'team', 'enterprise'].some((word) => plan.includes(word));
}

// ---- Records ------------------------------------------------------------------------------------

export function isChatgpt(p: ProviderRecord): boolean {
  return p.chatgpt !== undefined;
}

export function isConfigured(p: ProviderRecord): boolean {
  return isChatgpt(p) || p.apiKeySet || p.apiKind === OLLAMA_LOCAL;
}

// The model list's cache: a new one after every successful verification.
export function modelListCacheKey(providerId: string, modelsRevision: number): string {
  return `provider-models:${providerId}:${modelsRevision}`;
}

export function newProvider(name: string, baseUrl: string, now: number): ProviderRecord {
  return { id: `provider-${now}`, name, baseUrl, apiKeySet: false, defaultModel: '', apiKind: OPENAI_COMPATIBLE, auth: 'missing', maxRetries: 2, timeoutSecs: 60 };
}

export interface SsoAccount {
  accountId: string;
  planType?: string | null;
  email?: string | null;
  defaultModel?: string | null;
}

export function chatgptProvider(account: SsoAccount, now: number): ProviderRecord {
  const chatgpt: NonNullable<ProviderRecord['chatgpt']> = { accountId: account.accountId };
  if (account.planType) chatgpt.planType = account.planType;
  if (account.email) chatgpt.email = account.email;
  return { id: `chatgpt-${now}`, name: 'ChatGPT', baseUrl: '', apiKeySet: false, defaultModel: account.defaultModel ?? '', apiKind: OPENAI_COMPATIBLE, auth: 'ssoPending', maxRetries: 2, timeoutSecs: 60, chatgpt };
}

// The settings with a ChatGPT provider added, unless one exists.
export function addChatgpt(settings: Settings, account: SsoAccount, now: number): Pick<Settings, 'providers' | 'defaultProviderId'> | null {
  if (settings.providers.some(isChatgpt)) return null;
  const provider = chatgptProvider(account, now);
  return { providers: [...settings.providers, provider], defaultProviderId: settings.defaultProviderId || provider.id };
}

// The providers without those `drop` picks; the default moves to the first one left when it went.
export function removeProviders(settings: Settings, drop: (p: ProviderRecord) => boolean): Pick<Settings, 'providers' | 'defaultProviderId'> {
  const providers = settings.providers.filter((p) => !drop(p));
  const keepsDefault = providers.some((p) => p.id === settings.defaultProviderId);
  return { providers, defaultProviderId: keepsDefault ? settings.defaultProviderId : providers[0]?.id ?? '' };
}

// A verified provider as the settings keep it.
export function savedProvider(provider: ProviderRecord, keyReplaced: boolean): ProviderRecord {
  const apiKeySet = provider.apiKind === OLLAMA_LOCAL || keyReplaced || provider.apiKeySet;
  return { ...provider, apiKeySet, auth: apiKeySet ? 'keySet' : 'missing' };
}

export function withSavedProvider(settings: Settings, provider: ProviderRecord): Pick<Settings, 'providers' | 'defaultProviderId'> {
  const index = settings.providers.findIndex((p) => p.id === provider.id);
  const providers = index >= 0 ? settings.providers.map((p, i) => (i === index ? provider : p)) : [...settings.providers, provider];
  return { providers, defaultProviderId: settings.defaultProviderId || provider.id };
}
