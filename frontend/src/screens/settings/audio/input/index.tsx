import type { AudioSubTabDefinition } from '../subTabs';
import { checkRun } from './checkRun';
import { InputSubTab } from './InputSubTab';

// The check outlives a switch between the audio tab's sub-tabs, not the tab.
export const subTab: AudioSubTabDefinition = { id: 'input', Screen: InputSubTab, leave: () => checkRun.leave() };
