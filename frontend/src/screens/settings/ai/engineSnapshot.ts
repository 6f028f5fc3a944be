// The engine-memory snapshot of the AI tab, kept outside React: the local engine card reads it
// for its panel and state, and the card's head for its dot, which shows the engine's real state
// whether the card is open or not. It is polled while the tab is on screen and forgotten when
// the tab goes, so a snapshot from an earlier showing never stands for the engine now.
import { useEffect, useSyncExternalStore } from 'react';
import { normalizeSettings, type Settings } from '../../../lib/settings';
import { get_engine_memory_cmd } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { useAppEvent } from '../../../shell/events';
import { logger } from '../../../shell/logger';
import { readSnapshot, SnapshotPoller, type MemorySnapshot } from './memory';
import { LOCAL_ENGINE_ID } from './rules';

export interface EngineSnapshot {
  snapshot: MemorySnapshot | null;
  // The engine's model in the stored settings when this snapshot was asked for: the back end
  // estimates that one, which is not yet the model just chosen until the window has saved it.
  askedFor: string | null;
}

const NONE: EngineSnapshot = { snapshot: null, askedFor: null };

class EngineSnapshotStore {
  private current: EngineSnapshot = NONE;
  private listeners = new Set<() => void>();
  private poller: SnapshotPoller | null = null;
  private storedModel = '';

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get = (): EngineSnapshot => this.current;

  // The stored model is read when each request goes out.
  setStoredModel(model: string): void {
    this.storedModel = model;
  }

  start(): void {
    if (this.poller) return;
    const poller = new SnapshotPoller(
      () => {
        const askedFor = this.storedModel;
        return get_engine_memory_cmd().then((value) => ({ value, askedFor }));
      },
      (answer) => {
        const { value, askedFor } = answer as { value: unknown; askedFor: string };
        this.put({ snapshot: readSnapshot(value), askedFor });
      },
      (e) => logger.warn(`[engine-memory] snapshot failed: ${errorText(e)}`),
    );
    this.poller = poller;
    poller.start();
  }

  stop(): void {
    this.poller?.stop();
    this.poller = null;
    this.put(NONE);
  }

  refresh(): void {
    this.poller?.refresh();
  }

  private put(next: EngineSnapshot): void {
    this.current = next;
    for (const l of this.listeners) l();
  }
}

export const engineSnapshots = new EngineSnapshotStore();

export function useEngineSnapshot(): EngineSnapshot {
  return useSyncExternalStore(engineSnapshots.subscribe, engineSnapshots.get);
}

export function engineModelOf(settings: Settings): string {
  return settings.providers.find((p) => p.id === LOCAL_ENGINE_ID)?.defaultModel ?? '';
}

// Polls while the calling screen is mounted, and at once on every "config-changed", whose
// settings are the stored ones the next snapshot is made for. `stored` are the stored settings
// (the configuration context) as the screen last saw them.
export function useEngineSnapshotPolling(stored: Settings): void {
  const model = engineModelOf(stored);
  useEffect(() => engineSnapshots.setStoredModel(model), [model]);
  useEffect(() => {
    engineSnapshots.start();
    return () => engineSnapshots.stop();
  }, []);
  useAppEvent<unknown>('config-changed', (payload) => {
    engineSnapshots.setStoredModel(engineModelOf(normalizeSettings(payload)));
    engineSnapshots.refresh();
  });
}
