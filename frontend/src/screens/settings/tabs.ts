// The sidebar's tabs in their zones, and the screens that joined the frame (see `frame.ts`).
import type { OnboardingDefinition, SettingsTabDefinition, TabId } from './frame';

export interface Zone {
  id: 'core' | 'data' | 'system';
  label: string | null;
  tabs: TabId[];
}

export const ZONES: Zone[] = [
  { id: 'core', label: null, tabs: ['general', 'audio', 'ai', 'hotkeys', 'scenarios'] },
  { id: 'data', label: 'settings.tabs.group_data', tabs: ['statistics', 'history'] },
  { id: 'system', label: 'settings.tabs.group_system', tabs: ['permissions', 'updates'] },
];

const two = (n: number) => String(n).padStart(2, '0');

export interface NumberedZone extends Zone {
  // "06–07" for a labelled zone, null for the one without a label.
  range: string | null;
  numbers: string[];
}

// Items are numbered through all zones from 01.
export function numberedZones(zones: Zone[] = ZONES): NumberedZone[] {
  let next = 1;
  return zones.map((zone) => {
    const numbers = zone.tabs.map(() => two(next++));
    const range = zone.label && numbers.length > 0 ? `${numbers[0]}–${numbers[numbers.length - 1]}` : null;
    return { ...zone, range, numbers };
  });
}

const tabModules = import.meta.glob<SettingsTabDefinition>('./*/index.tsx', { eager: true, import: 'tab' });
const onboardingModules = import.meta.glob<OnboardingDefinition>('../onboarding/index.tsx', { eager: true, import: 'onboarding' });

export const TAB_SCREENS: Partial<Record<TabId, SettingsTabDefinition['Screen']>> = Object.fromEntries(
  Object.values(tabModules)
    .filter((definition) => definition && typeof definition.Screen === 'function')
    .map((definition) => [definition.id, definition.Screen]),
);

export const TAB_BADGES: Partial<Record<TabId, () => number | null>> = Object.fromEntries(
  Object.values(tabModules)
    .filter((definition) => definition && typeof definition.useBadge === 'function')
    .map((definition) => [definition.id, definition.useBadge]),
);

export const ONBOARDING: OnboardingDefinition | null = Object.values(onboardingModules)[0] ?? null;
