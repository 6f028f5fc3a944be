// Settings routes: a request from outside (or from a link inside the window) to open the window
// at a tab, and the tab and place it opens.
import { isNumber, isObject, isText, own } from '../../lib/json';
import type { AudioSubTab, TabId, TabRoute } from './frame';

export type RouteTarget = { kind: 'permissions' } | { kind: 'sttModel' } | { kind: 'audioInput' } | { kind: 'provider'; providerId: string | null };

export interface SettingsRoute {
  requestId: number;
  target: RouteTarget;
  recoverySessionId: number | null;
}

function targetOf(value: unknown): RouteTarget | null {
  if (!isObject(value)) return null;
  const kind = own(value, 'kind');
  if (kind === 'permissions' || kind === 'sttModel' || kind === 'audioInput') return { kind };
  if (kind === 'provider') {
    const id = own(value, 'providerId');
    return { kind, providerId: isText(id) ? id : null };
  }
  return null;
}

// A route as it arrives (event payload or `take_settings_route`); null for anything else.
export function readRoute(value: unknown): SettingsRoute | null {
  if (!isObject(value)) return null;
  const requestId = own(value, 'requestId');
  const target = targetOf(own(value, 'target'));
  if (!isNumber(requestId) || !target) return null;
  const session = own(value, 'recoverySessionId');
  return { requestId, target, recoverySessionId: isNumber(session) ? session : null };
}

export interface RoutePlace {
  tab: TabId;
  audioSubTab: AudioSubTab | null;
  providerId: string | null;
}

export function placeOf(route: SettingsRoute): RoutePlace {
  switch (route.target.kind) {
    case 'permissions':
      return { tab: 'permissions', audioSubTab: null, providerId: null };
    case 'sttModel':
      return { tab: 'audio', audioSubTab: 'model', providerId: null };
    case 'audioInput':
      return { tab: 'audio', audioSubTab: 'input', providerId: null };
    case 'provider':
      return { tab: 'ai', audioSubTab: null, providerId: route.target.providerId };
  }
}

// What the tab the route opened learns of it; the audio sub-tab stays where the last route put it.
export function tabRouteOf(route: SettingsRoute | null, audioSubTab: AudioSubTab): TabRoute | null {
  if (!route) return null;
  return { requestId: route.requestId, audioSubTab, providerId: placeOf(route).providerId };
}

// A route made inside the window, to a provider, keeping a pending recovery.
export function providerRoute(providerId: string | null, current: SettingsRoute | null, now: number): SettingsRoute {
  return { requestId: now, target: { kind: 'provider', providerId }, recoverySessionId: current?.recoverySessionId ?? null };
}
