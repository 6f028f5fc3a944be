// What the processing sub-tab offers for the active model, and how typed values become settings.
// Typed numbers are stored as typed (the field limits bind only the step buttons); the
// application limits them when it saves, except the voice-activity profile, which the editor
// keeps inside its ranges itself.
import type { SttVadProfile } from '../../../../lib/settings';
import type { CapabilityState } from '../subTabs';

export type Capabilities = Readonly<Record<string, CapabilityState>> | null;

export const VAD_MEMBERS = [
  { member: 'threshold', min: 0.05, max: 0.95, step: 0.05 },
  { member: 'minSpeechMs', min: 0, max: 2000, step: 10 },
  { member: 'minSilenceMs', min: 0, max: 3000, step: 50 },
  { member: 'edgePaddingMs', min: 0, max: 2000, step: 50 },
] as const satisfies readonly { member: keyof SttVadProfile; min: number; max: number; step: number }[];

export type VadMember = (typeof VAD_MEMBERS)[number]['member'];

// The integer in a number field; 0 for anything that is not a number (a cleared field too).
export function typedInteger(text: string): number {
  const value = Number.parseInt(text.trim(), 10);
  return Number.isFinite(value) ? value : 0;
}

// One edit of a profile member: a decimal number (a comma as the decimal mark too) clamped into
// the member's range; null when the text is no finite number, which changes nothing.
export function typedVadValue(member: VadMember, text: string): number | null {
  const value = Number(text.trim().replace(',', '.'));
  if (text.trim() === '' || !Number.isFinite(value)) return null;
  const range = VAD_MEMBERS.find((m) => m.member === member)!;
  return Math.min(range.max, Math.max(range.min, value));
}

const state = (caps: Capabilities, capability: string): CapabilityState | undefined => caps?.[capability];

// The language select's values, "auto" first unless the model refuses to detect the language.
export function languageChoices(caps: Capabilities, languages: readonly string[]): string[] {
  const auto = state(caps, 'speech_language_auto') === 'unsupported' ? [] : ['auto'];
  return [...auto, ...(languages.length > 0 ? languages : ['ru', 'en'])];
}

// The shown value of the language select: a stored value the select does not offer reads as
// its first choice, so the select never claims a language the model refuses.
export function shownLanguage(stored: string, choices: readonly string[]): string {
  return choices.includes(stored) ? stored : (choices[0] ?? stored);
}

export type AutoLabel = 'stt_mode_auto' | 'stt_mode_auto_on' | 'stt_mode_auto_off';

// What "auto" means for the active model: numbers as digits go on unless the model writes
// digits itself; chunking goes on only where the application's chunking is known to serve.
export function autoLabel(caps: Capabilities, capability: 'digit_normalization' | 'long_audio_chunking'): AutoLabel {
  if (!caps) return 'stt_mode_auto';
  const value = state(caps, capability);
  if (capability === 'digit_normalization') return value === 'unsupported' ? 'stt_mode_auto_off' : 'stt_mode_auto_on';
  return value === 'supported' ? 'stt_mode_auto_on' : 'stt_mode_auto_off';
}
