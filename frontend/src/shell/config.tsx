import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { builtinScenarios, normalizeScenarios, type Scenario } from '../lib/scenarios';
import { normalizeSettings, type Settings } from '../lib/settings';
import { isObject, isText, own } from '../lib/json';
import { get_configuration_snapshot } from './commands';
import { errorText } from './errorText';
import { subscribe } from './events';
import { logger } from './logger';

export interface ConfigState {
  settings: Settings;
  scenarios: Scenario[];
  isReady: boolean;
  appVersion: string | null;
}

export const INITIAL_CONFIG: ConfigState = {
  settings: normalizeSettings({}),
  scenarios: [],
  isReady: false,
  appVersion: null,
};

export function configFromSnapshot(snapshot: unknown): ConfigState {
  const object = isObject(snapshot) ? snapshot : {};
  const scenarios = own(object, 'scenarios');
  const version = own(object, 'appVersion');
  return {
    settings: normalizeSettings(object),
    scenarios: Array.isArray(scenarios) ? normalizeScenarios(scenarios) : builtinScenarios(),
    isReady: true,
    appVersion: isText(version) ? version : null,
  };
}

const ConfigContext = createContext<ConfigState>(INITIAL_CONFIG);

// Each window's copy of the configuration: the first snapshot, then every "config-changed".
// The subscription is in place before the first read, and an event always wins over it.
export function ConfigProvider({ children }: { children: ReactNode }) {
  const [config, setConfig] = useState<ConfigState>(INITIAL_CONFIG);
  useEffect(() => {
    let mounted = true;
    let eventArrived = false;
    const subscription = subscribe<unknown>('config-changed', (payload) => {
      eventArrived = true;
      if (mounted) setConfig(configFromSnapshot(payload));
    });
    subscription.ready
      .then(() => (mounted ? get_configuration_snapshot() : null))
      .then((snapshot) => {
        if (!mounted || eventArrived || snapshot === null) return;
        setConfig(configFromSnapshot(snapshot));
      })
      .catch((e: unknown) => {
        if (mounted) logger.error(`settings initialization failed: ${errorText(e)}`);
      });
    return () => {
      mounted = false;
      subscription.stop();
    };
  }, []);
  return <ConfigContext.Provider value={config}>{children}</ConfigContext.Provider>;
}

export function useConfig(): ConfigState {
  return useContext(ConfigContext);
}
