import type { SettingsTabDefinition } from '../frame';
import { GeneralTab } from './GeneralTab';

export const tab: SettingsTabDefinition = { id: 'general', Screen: GeneralTab };
