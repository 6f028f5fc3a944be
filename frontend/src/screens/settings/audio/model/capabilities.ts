// The capability cards of the active model.
import type { CapabilityState } from '../subTabs';

export const CARD_CAPABILITIES = ['speech_language', 'decode_speed', 'term_hints', 'digit_normalization', 'long_audio_chunking'] as const;
export type CardCapability = (typeof CARD_CAPABILITIES)[number];

export interface CapabilityCard {
  capability: CardCapability;
  state: CapabilityState;
  // How the card is coloured: "unsupported" is drawn as "supported" where the model or the
  // application covers the need (everything but term hints).
  tone: CapabilityState;
}

export function capabilityCards(capabilities: Readonly<Record<string, CapabilityState>> | null): CapabilityCard[] {
  return CARD_CAPABILITIES.map((capability) => {
    let state: CapabilityState = capabilities?.[capability] ?? 'unverified';
    if (state === 'unverified' && (capability === 'digit_normalization' || capability === 'long_audio_chunking')) state = 'supported';
    const tone = state === 'unsupported' && capability !== 'term_hints' ? 'supported' : state;
    return { capability, state, tone };
  });
}
