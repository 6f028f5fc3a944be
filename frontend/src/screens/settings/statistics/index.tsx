import type { SettingsTabDefinition } from '../frame';
import { StatisticsTab } from './StatisticsTab';

export const tab: SettingsTabDefinition = { id: 'statistics', Screen: StatisticsTab };
