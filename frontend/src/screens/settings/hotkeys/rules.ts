// The hotkeys tab's rules: which setting each row binds and where its health and defaults come
// from, what a health status says, and how the detected conflicts read.
import { hotkeyActionLabel } from '../../../lib/errors';
import { DEFAULT_SETTINGS, type Settings } from '../../../lib/settings';
import type { HotkeyStatus } from '../../../shell/types';
import type { Permission } from '../../../ui/HotkeyRecorder';

export type HotkeyKey = 'recordingHotkey' | 'scenarioPickerHotkey' | 'settingsHotkey' | 'voicePrevScenarioHotkey' | 'voiceNextScenarioHotkey' | 'prevScenarioHotkey' | 'nextScenarioHotkey';

export type HealthGroup = 'recording' | 'scenario_picker' | 'settings' | 'scenario_nav_voice' | 'scenario_nav_selection' | 'scenarios';

export interface HotkeyRow {
  key: HotkeyKey;
  label: string;
  hint?: string;
  // The settings refuse to save without it, so the tab never empties it.
  required?: boolean;
}

export interface HotkeySection {
  title: string;
  group: HealthGroup | null;
  rows: HotkeyRow[];
}

// The global section: each row is its own health group.
export const GLOBAL_ROWS: (HotkeyRow & { group: HealthGroup })[] = [
  { key: 'recordingHotkey', label: 'settings.hotkeys.open_voice_reel', hint: 'settings.hotkeys.open_voice_reel_sub', group: 'recording', required: true },
  { key: 'scenarioPickerHotkey', label: 'settings.hotkeys.open_selection_reel', hint: 'settings.hotkeys.open_selection_reel_sub', group: 'scenario_picker', required: true },
  { key: 'settingsHotkey', label: 'settings.hotkeys.open_settings', hint: 'settings.hotkeys.open_settings_sub', group: 'settings' },
];

export const NAV_SECTIONS: (HotkeySection & { group: HealthGroup })[] = [
  {
    title: 'settings.hotkeys.voice_scenarios',
    group: 'scenario_nav_voice',
    rows: [
      { key: 'voicePrevScenarioHotkey', label: 'settings.hotkeys.prev_scenario' },
      { key: 'voiceNextScenarioHotkey', label: 'settings.hotkeys.next_scenario' },
    ],
  },
  {
    title: 'settings.hotkeys.selected_text',
    group: 'scenario_nav_selection',
    rows: [
      { key: 'prevScenarioHotkey', label: 'settings.hotkeys.prev_scenario' },
      { key: 'nextScenarioHotkey', label: 'settings.hotkeys.next_scenario' },
    ],
  },
];

// The keys a group's reset sets back; the scenario group has no defaults.
export const GROUP_KEYS: Record<HealthGroup, HotkeyKey[]> = {
  recording: ['recordingHotkey'],
  scenario_picker: ['scenarioPickerHotkey'],
  settings: ['settingsHotkey'],
  scenario_nav_voice: ['voicePrevScenarioHotkey', 'voiceNextScenarioHotkey'],
  scenario_nav_selection: ['prevScenarioHotkey', 'nextScenarioHotkey'],
  scenarios: [],
};

export function groupDefaults(group: HealthGroup): Partial<Settings> {
  return Object.fromEntries(GROUP_KEYS[group].map((key) => [key, DEFAULT_SETTINGS[key]]));
}


const PERMISSION_LABELS: Record<Permission, string> = {
  microphone: 'settings.permissions.microphone_label',
  accessibility: 'settings.permissions.accessibility_label',
  inputMonitoring: 'settings.permissions.input_monitoring_label',
};

function isPermission(value: unknown): value is Permission {
  return value === 'microphone' || value === 'accessibility' || value === 'inputMonitoring';
}

export interface HealthNotice {
  key: string;
  // A parameter that is itself a translation key ("permission") or a plain text ("detail").
  permissionLabel?: string;
  detail?: string;
  grant: Permission | null;
  reset: boolean;
}

export function healthNotice(status: HotkeyStatus | undefined, group: HealthGroup): HealthNotice | null {
  if (!status || status.status === 'registered') return null;
  const recovery = status.recovery;
  const grant = recovery?.kind === 'grantPermission' && isPermission(recovery.permission) ? recovery.permission : null;
  const reset = recovery?.kind === 'resetToDefault' && GROUP_KEYS[group].length > 0;
  if (status.status === 'conflict') return { key: 'settings.hotkeys.health.conflict', grant, reset };
  if (status.status === 'permissionDenied') {
    const permissionLabel = isPermission(status.permission) ? PERMISSION_LABELS[status.permission] : undefined;
    return { key: 'settings.hotkeys.health.permission_denied', permissionLabel, grant, reset };
  }
  return { key: 'settings.hotkeys.health.invalid', detail: status.detail ?? '', grant, reset };
}

export interface Conflict {
  hotkey: string;
  firstAction: string;
  conflictingAction: string;
}

// The detection's answer: triples of texts; anything else reads as no conflict.
export function readConflicts(answer: unknown): Conflict[] {
  if (!Array.isArray(answer)) return [];
  return answer.flatMap((entry) => {
    if (!Array.isArray(entry) || entry.length < 3 || !entry.slice(0, 3).every((v) => typeof v === 'string')) return [];
    const [hotkey, firstAction, conflictingAction] = entry as string[];
    return [{ hotkey: hotkey!, firstAction: firstAction!, conflictingAction: conflictingAction! }];
  });
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

// A built-in action's name in the interface's language, as every hotkey message names it.
export const actionLabel = hotkeyActionLabel;

export function conflictParams(conflict: Conflict, t: Translate, spell: (spec: string) => string): Record<string, string> {
  return { hotkey: spell(conflict.hotkey), firstAction: actionLabel(conflict.firstAction, t), conflictingAction: actionLabel(conflict.conflictingAction, t) };
}
