import type { SettingsTabDefinition } from '../frame';
import { ScenariosTab } from './ScenariosTab';

export const tab: SettingsTabDefinition = { id: 'scenarios', Screen: ScenariosTab };
