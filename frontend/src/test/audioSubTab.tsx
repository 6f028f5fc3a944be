// One sub-tab of the audio tab in jsdom over the scripted native side, with the props the tab
// gives it: the working settings held as the frame holds them (every update merged into the
// working copy and recorded), a flush save that answers true, and the active model.
import { act, render } from '@testing-library/react';
import i18next from 'i18next';
import { useState, type ComponentType } from 'react';
import { afterEach, beforeAll, beforeEach, vi } from 'vitest';
import { initTranslations } from '../i18n';
import { normalizeSettings, type Settings } from '../lib/settings';
import type { SettingsChange, SettingsTabProps } from '../screens/settings/frame';
import type { ActiveSpeechModel, AudioSubTabProps } from '../screens/settings/audio/subTabs';
import { installBridge, type NativeSide } from './mockBridge';

export const NO_MODEL: ActiveSpeechModel = { path: '', capabilities: null, name: '', chip: '', languages: [], alternatives: {} };

export interface SubTabHarness {
  native: () => NativeSide;
  // Every change the sub-tab asked for, as the keys it gave, in order.
  updates: Partial<Settings>[];
  // The working settings as they stand.
  working: () => Settings;
  flushes: () => number;
  mount: (options?: { settings?: Record<string, unknown>; activeModel?: Partial<ActiveSpeechModel> }) => Promise<{ rerender: (activeModel: Partial<ActiveSpeechModel>, settings?: Record<string, unknown>) => Promise<void> }>;
  advance: (ms: number) => Promise<void>;
}

export function subTabHarness(Screen: ComponentType<AudioSubTabProps>): SubTabHarness {
  let native: NativeSide | null = null;
  let current: Settings = normalizeSettings({});
  let flushes = 0;
  const updates: Partial<Settings>[] = [];
  beforeAll(async () => {
    native = installBridge('settings');
    await initTranslations('en');
  });
  beforeEach(async () => {
    native!.reset();
    updates.length = 0;
    flushes = 0;
    await i18next.changeLanguage('en');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  const advance = (ms: number) =>
    act(async () => {
      await vi.advanceTimersByTimeAsync(ms);
    });

  let outside: ((model: ActiveSpeechModel, settings?: Record<string, unknown>) => void) | null = null;
  function Host({ initial, model }: { initial: Settings; model: ActiveSpeechModel }) {
    const [settings, setSettings] = useState(initial);
    const [active, setActive] = useState(model);
    outside = (next, stored) => {
      setActive(next);
      if (stored) setSettings((s) => ({ ...s, ...normalizeSettings({ ...s, ...stored }) }));
    };
    current = settings;
    const updateSettings = (change: SettingsChange) => {
      setSettings((s) => {
        const keys = typeof change === 'function' ? change(s) : change;
        updates.push(keys);
        return { ...s, ...keys };
      });
    };
    const props: AudioSubTabProps = {
      settings,
      updateSettings,
      scenarios: [],
      scenarioOperations: {} as SettingsTabProps['scenarioOperations'],
      lastDeletedScenario: null,
      flushSave: async () => {
        flushes += 1;
        return true;
      },
      openProvider: () => {},
      providerEdits: {} as SettingsTabProps['providerEdits'],
      route: null,
      suspendSaving: async () => {},
      resumeSaving: () => {},
      activeModel: active,
    };
    return <Screen {...props} />;
  }

  const mount: SubTabHarness['mount'] = async ({ settings = {}, activeModel = {} } = {}) => {
    const model = { ...NO_MODEL, ...activeModel };
    await act(async () => {
      render(<Host initial={normalizeSettings(settings)} model={model} />);
      await vi.advanceTimersByTimeAsync(1);
    });
    return {
      rerender: async (next, stored) => {
        await act(async () => {
          outside!({ ...model, ...next }, stored);
          await vi.advanceTimersByTimeAsync(1);
        });
      },
    };
  };

  return { native: () => native!, updates, working: () => current, flushes: () => flushes, mount, advance };
}
