import type { SettingsTabDefinition } from '../frame';
import { HistoryTab } from './HistoryTab';

export const tab: SettingsTabDefinition = { id: 'history', Screen: HistoryTab };
