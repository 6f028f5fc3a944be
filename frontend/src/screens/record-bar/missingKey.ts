// Whether the bar warns that language-model scenarios cannot run for want of an API key.
import type { ProviderRecord } from '../../lib/settings';

// Kinds that reach a model without a stored key: a local Ollama and the built-in engine.
const KEYLESS_KINDS = new Set(['ollamaLocal', 'localEngine']);

export function defaultProvider(providers: ProviderRecord[], defaultProviderId: string): ProviderRecord | null {
  return providers.find((p) => p.id === defaultProviderId) ?? providers[0] ?? null;
}

export function apiKeyMissing(providers: ProviderRecord[], defaultProviderId: string): boolean {
  const provider = defaultProvider(providers, defaultProviderId);
  if (!provider) return true;
  return provider.auth === 'missing' && !KEYLESS_KINDS.has(provider.apiKind);
}
