import type { SettingsTabDefinition } from '../frame';
import { HotkeysTab } from './HotkeysTab';

export const tab: SettingsTabDefinition = { id: 'hotkeys', Screen: HotkeysTab };
