// What the settings window's frame gives its tabs, and how a tab joins the frame.
//
// A tab lives in its own folder beside this file and joins by exporting `tab` (a
// `SettingsTabDefinition`) from the folder's `index.tsx`: the frame picks every such module up
// when it is built, so adding a tab touches no file of the frame. A sidebar item whose folder
// does not exist yet shows an empty pane with the tab's title.
//
// The tab's screen is created anew on every tab switch and on every showing of the window, so
// anything that must outlive it (unsaved provider edits, the last deleted scenario) lives in the
// frame and is reached through the props below. Tabs change settings and scenarios only through
// these operations; the frame saves them 1500 ms after the last change.
import type { ComponentType } from 'react';
import type { Scenario } from '../../lib/scenarios';
import type { Settings } from '../../lib/settings';

export type TabId = 'general' | 'audio' | 'ai' | 'hotkeys' | 'scenarios' | 'statistics' | 'history' | 'permissions' | 'updates';

// The sub-tab of the audio tab that a route asks for.
export type AudioSubTab = 'model' | 'input';

export type SettingsChange = Partial<Settings> | ((current: Settings) => Partial<Settings>);

// Changes the working settings: the keys given are merged into the working copy and saved with
// the next automatic save. A function receives the current working copy.
export type UpdateSettings = (change: SettingsChange) => void;

// The scenario list's operations. Each marks the edit state dirty and schedules a save.
export interface ScenarioOperations {
  // Appends the scenario (normalised) at the end of its kind.
  add: (scenario: Scenario) => void;
  // Replaces the scenario with the same id by the one given (normalised).
  update: (scenario: Scenario) => void;
  // Removes a removable scenario and remembers it as the last deleted one.
  remove: (id: string) => void;
  // Puts the first scenario at the place of the second; both must be of one kind.
  move: (id: string, toId: string) => void;
  // Puts the last deleted scenario back, unless its id is in the list again.
  restoreDeleted: () => void;
  // Forgets the last deleted scenario without restoring it.
  forgetDeleted: () => void;
}

// Saves now and waits until no unsaved change is left; true when everything was saved. Tabs
// that run a command reading the stored settings call it first.
export type FlushSave = () => Promise<boolean>;

// Switches to the AI tab at the given provider.
export type OpenProvider = (providerId: string | null) => void;

// Provider connection edits that are not verified yet, filled by the AI tab. They outlive the
// AI tab's screen (a tab switch keeps them) but not the window's content. The frame reads only
// `unsavedIds` and `verifying` (the title bar, the close sequence, the recovery banner) and may
// discard everything (the dialog's discard button).
export interface PendingProviderEdits {
  // Ids of the providers with unsaved edits, in the order they were first edited.
  readonly unsavedIds: readonly string[];
  // True while a provider verification runs.
  readonly verifying: boolean;
  // The draft stored for a provider, if any; the AI tab decides what a draft holds.
  draft: (providerId: string) => unknown;
  // Stores (or replaces) the draft of a provider.
  put: (providerId: string, draft: unknown) => void;
  // Drops the draft of a provider (it was verified and saved, or edited back).
  drop: (providerId: string) => void;
  setVerifying: (running: boolean) => void;
  discardAll: () => void;
}

// The route's place inside a tab, so that a repeated route to the same place still takes
// effect: every route has its own `requestId`.
export interface TabRoute {
  requestId: number;
  audioSubTab: AudioSubTab;
  providerId: string | null;
}

// Everything a tab's screen receives. Each tab reads what its own issue needs of it.
export interface SettingsTabProps {
  settings: Settings;
  updateSettings: UpdateSettings;
  scenarios: Scenario[];
  scenarioOperations: ScenarioOperations;
  lastDeletedScenario: Scenario | null;
  flushSave: FlushSave;
  openProvider: OpenProvider;
  providerEdits: PendingProviderEdits;
  // The route that opened this tab, or null when it was opened from the sidebar.
  route: TabRoute | null;
  // Keeps the frame from writing the working copy back while the tab replaces the stored
  // settings as a whole (the factory reset); resolves once no save call is in flight.
  // `resumeSaving` undoes it after a failure.
  suspendSaving: () => Promise<void>;
  resumeSaving: () => void;
}

export interface SettingsTabDefinition {
  id: TabId;
  Screen: ComponentType<SettingsTabProps>;
  // A hook giving the number shown on the tab's sidebar item while the window is visible: above
  // 0 on a danger badge, 0 as a check mark on an ok badge, null for no badge (the permissions
  // tab gives the number of missing permissions).
  useBadge?: () => number | null;
}

// The onboarding screen takes the place of the sidebar and the tabs until onboarding is done.
// It joins like a tab: `../onboarding/index.tsx` exporting `onboarding`.
export interface OnboardingProps {
  // Runs the window's close sequence.
  close: () => void;
  // Sets the onboarding aside for this showing of the window and opens the tab (the missing-key
  // notice sends the user to the hotkeys); it comes back at the next showing while not done.
  openTab: (tab: TabId) => void;
}

export interface OnboardingDefinition {
  Screen: ComponentType<OnboardingProps>;
}

// The event the shell sends the settings window when the user or the window manager asks to
// close it (the native close is always held back): the page runs its close sequence, which
// ends with `close_settings`.
export const CLOSE_REQUEST_EVENT = 'close-requested';
