import type { SettingsTabDefinition } from '../frame';
import { UpdatesTab } from './UpdatesTab';

export const tab: SettingsTabDefinition = { id: 'updates', Screen: UpdatesTab };
