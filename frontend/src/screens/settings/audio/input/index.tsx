import type { AudioSubTabDefinition } from '../subTabs';
import { InputSubTab } from './InputSubTab';

export const subTab: AudioSubTabDefinition = { id: 'input', Screen: InputSubTab };
