// Result and argument types the shell reads. Screens add the types they read themselves.
import type { Settings } from '../lib/settings';
import type { Scenario } from '../lib/scenarios';

export interface RuntimeConfigSnapshot {
  settings?: unknown;
  scenarios?: unknown;
  appVersion?: unknown;
}

export interface HotkeyStatus {
  status: 'registered' | 'conflict' | 'permissionDenied' | 'invalid';
  detail?: string;
  permission?: 'microphone' | 'accessibility' | 'inputMonitoring';
  recovery?: { kind: 'openHotkeySettings' | 'resetToDefault' | 'grantPermission'; permission?: string };
}

export interface SettingsRecovery {
  reason: 'corrupted' | 'unreadable';
  backup_path?: string;
  restoredFromSnapshot?: boolean;
  detail?: string;
  source?: string;
  detectedAt?: string;
}

export interface HealthSnapshot {
  hotkeys?: Record<string, HotkeyStatus>;
  statsCorruption?: { path?: string } | null;
  settingsRecovery?: SettingsRecovery[];
}

export interface SttModelSummary {
  id: string;
  recommended?: boolean;
  [member: string]: unknown;
}

export interface SaveConfigurationPayload {
  settings: Settings;
  scenarios: Scenario[] | unknown[];
  dirtySettingsKeys: string[];
  scenariosDirty: boolean;
}

export interface ConfigApplyResult {
  config: RuntimeConfigSnapshot;
  hotkeyReport: {
    settingsHotkeyError: string | null;
    scenarioNavErrors: string[];
    scenarioHotkeyErrors: string[];
    hotkeyConflictErrors: string[];
  };
}
