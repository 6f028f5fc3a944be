// Which sub-tab the audio tab shows: the route's, else the model sub-tab; a route with a new
// request id switches again, a repeated render of the same route does not.
import type { TabRoute } from '../frame';
import { AUDIO_SUB_TABS, type AudioSubTabId } from './subTabs';

export function routedSubTab(route: TabRoute | null): AudioSubTabId | null {
  const wanted = route?.audioSubTab;
  return wanted && (AUDIO_SUB_TABS as readonly string[]).includes(wanted) ? (wanted as AudioSubTabId) : null;
}
