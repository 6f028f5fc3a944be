import type { SettingsTabDefinition } from '../frame';
import { AiTab } from './AiTab';

export const tab: SettingsTabDefinition = { id: 'ai', Screen: AiTab };
