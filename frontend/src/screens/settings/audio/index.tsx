import type { SettingsTabDefinition } from '../frame';
import { AudioTab } from './AudioTab';

export const tab: SettingsTabDefinition = { id: 'audio', Screen: AudioTab };
