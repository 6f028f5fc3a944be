import type { AudioSubTabDefinition } from '../subTabs';
import { ProcessingSubTab } from './ProcessingSubTab';

export const subTab: AudioSubTabDefinition = { id: 'processing', Screen: ProcessingSubTab };
