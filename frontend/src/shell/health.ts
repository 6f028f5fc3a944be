import { useCallback, useEffect, useRef, useState } from 'react';
import type { HealthSnapshot, HotkeyStatus, SettingsRecovery } from './types';
import { get_health_snapshot } from './commands';
import { errorText } from './errorText';
import { useAppEvent } from './events';
import { logger } from './logger';

export interface HealthState {
  hotkeys: Record<string, HotkeyStatus>;
  statsCorruption: { path?: string } | null;
  settingsRecovery: SettingsRecovery[];
}

export const INITIAL_HEALTH: HealthState = { hotkeys: {}, statsCorruption: null, settingsRecovery: [] };

function fromSnapshot(snapshot: HealthSnapshot | null | undefined): HealthState {
  return {
    hotkeys: snapshot?.hotkeys ?? {},
    statsCorruption: snapshot?.statsCorruption ?? null,
    settingsRecovery: Array.isArray(snapshot?.settingsRecovery) ? snapshot.settingsRecovery : [],
  };
}

// The health snapshot, read on mount and again on every "health-changed"; a failed read keeps
// what was there.
export function useHealth(): HealthState {
  const [health, setHealth] = useState<HealthState>(INITIAL_HEALTH);
  const mounted = useRef(true);
  const read = useCallback(() => {
    get_health_snapshot().then(
      (snapshot) => {
        if (mounted.current) setHealth(fromSnapshot(snapshot));
      },
      (e: unknown) => logger.warn(`[health] snapshot read failed: ${errorText(e)}`),
    );
  }, []);
  useEffect(() => {
    mounted.current = true;
    read();
    return () => {
      mounted.current = false;
    };
  }, [read]);
  useAppEvent('health-changed', read);
  return health;
}
