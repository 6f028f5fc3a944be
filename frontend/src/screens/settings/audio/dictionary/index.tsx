import type { AudioSubTabDefinition } from '../subTabs';
import { DictionarySubTab } from './DictionarySubTab';

export const subTab: AudioSubTabDefinition = { id: 'dictionary', Screen: DictionarySubTab };
