// How the audio tab's sub-tabs join the tab. The model sub-tab is the tab's own; each of the
// others is a folder beside this file (`input/`, `processing/`, `dictionary/`) whose `index.tsx`
// exports `subTab` (an `AudioSubTabDefinition`): the tab picks every such module up when it is
// built, as the settings window does with its tabs, and shows the sub-tabs in the order of
// `AUDIO_SUB_TABS`.
import type { ComponentType } from 'react';
import type { SettingsTabProps } from '../frame';

export const AUDIO_SUB_TABS = ['model', 'input', 'processing', 'dictionary'] as const;
export type AudioSubTabId = (typeof AUDIO_SUB_TABS)[number];

// What a speech-recognition model can do for a given capability, as the back end reports it.
export type CapabilityState = 'supported' | 'unsupported' | 'unverified';

// The active model as the model lists describe it; the sub-tabs read it, the tab keeps it
// current (it follows the lists and the settings' active path).
export interface ActiveSpeechModel {
  // The configured path, or '' when no model is configured.
  path: string;
  // The capability record of the active model (capability name to state), or null when the
  // lists hold none for it.
  capabilities: Readonly<Record<string, CapabilityState>> | null;
  // The catalog name of the active model, else the path's base name, else ''.
  name: string;
  // The chip: quantisation and size, as the picker shows it ('' when unknown).
  chip: string;
  // The model's language codes ([] when the catalog lists none).
  languages: readonly string[];
  // For `speech_language`, `decode_speed` and `term_hints`: the name of the first catalog model
  // that marks it "supported", if any.
  alternatives: Readonly<Partial<Record<'speech_language' | 'decode_speed' | 'term_hints', string>>>;
}

export interface AudioSubTabProps extends SettingsTabProps {
  activeModel: ActiveSpeechModel;
}

export interface AudioSubTabDefinition {
  id: Exclude<AudioSubTabId, 'model'>;
  Screen: ComponentType<AudioSubTabProps>;
  // Called when the audio tab itself goes (another tab, the window's content built anew), not
  // on a switch between sub-tabs: what a sub-tab keeps across such switches ends here.
  leave?: () => void;
}
