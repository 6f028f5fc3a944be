import { useEffect, useRef, type DependencyList } from 'react';
import { listenEvent } from './bridge';
import { errorText } from './errorText';
import { logger } from './logger';

// Subscribes `handler` to an application event and returns the way to end it. An end asked for
// before the subscription completed is carried out the moment it completes.
export function subscribe<T>(event: string, handler: (payload: T) => void): { ready: Promise<void>; stop: () => void } {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  const end = (u: () => void) => {
    try {
      u();
    } catch {
      // Nothing to do about a failed unsubscribe.
    }
  };
  const ready = listenEvent<T>(event, (payload) => {
    if (!stopped) handler(payload);
  }).then((u) => {
    if (stopped) end(u);
    else unlisten = u;
  });
  return {
    ready,
    stop: () => {
      if (stopped) return;
      stopped = true;
      if (unlisten) end(unlisten);
    },
  };
}

// Listens to `event` while the component is mounted. The handler is held by reference, so a
// re-render never re-subscribes; only a new event name or new `deps` do.
export function useAppEvent<T>(event: string, handler: (payload: T) => void, deps: DependencyList = []): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    const subscription = subscribe<T>(event, (payload) => latest.current(payload));
    subscription.ready.catch((e: unknown) => {
      logger.warn(`[events] failed to listen to ${event}: ${errorText(e)}`);
    });
    return subscription.stop;
  }, [event, ...deps]);
}
