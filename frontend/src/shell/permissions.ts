// The permission state of one window: which permissions the application needs, and whether each
// is granted. One store per page, shared by the permissions tab, its sidebar badge and the
// onboarding, so the badge and the cards never disagree and the hotkeys are re-registered once
// per grant, not once per screen that saw it.
import { useEffect, useSyncExternalStore } from 'react';
import {
  check_accessibility_permission,
  check_input_monitoring_permission,
  check_microphone_permission,
  get_required_permissions,
  open_permission_settings,
  reregister_hotkeys,
  request_accessibility_permission,
  request_input_monitoring_permission,
  request_microphone_permission,
} from './commands';
import { errorText } from './errorText';
import { logger } from './logger';

export type PermissionId = 'microphone' | 'accessibility' | 'inputMonitoring';

export const PERMISSION_IDS: readonly PermissionId[] = ['microphone', 'accessibility', 'inputMonitoring'];

// The text key part (`settings.permissions.<key>_label`) and the onboarding key part
// (`onboarding.<key>_label`) of each permission.
// `ready`: the settings.permissions key of a met requirement. Only the microphone is a grant;
// the keyboard ones are what an X11 session gives without asking, so "granted" would name a
// permission that does not exist there.
export const PERMISSION_KEYS: Record<PermissionId, { text: string; onboarding: string; ready: 'granted' | 'x11_ready' }> = {
  microphone: { text: 'microphone', onboarding: 'mic', ready: 'granted' },
  accessibility: { text: 'accessibility', onboarding: 'accessibility', ready: 'x11_ready' },
  inputMonitoring: { text: 'input_monitoring', onboarding: 'input_monitoring', ready: 'x11_ready' },
};

export interface PermissionSnapshot {
  // Null until the first successful read; kept from then on.
  required: PermissionId[] | null;
  // True granted, false missing, null unknown (not answered yet or the check failed).
  states: Partial<Record<PermissionId, boolean | null>>;
  // A check pass has stored its answers.
  checked: boolean;
}

// The commands the store calls; the page's own, or a test's.
export interface PermissionCommands {
  required: () => Promise<string[]>;
  check: (id: PermissionId) => Promise<boolean>;
  request: (id: PermissionId) => Promise<boolean>;
  openSettings: (id: PermissionId) => Promise<unknown>;
  reregisterHotkeys: () => Promise<unknown>;
}

export const PAGE_COMMANDS: PermissionCommands = {
  required: get_required_permissions,
  check: (id) =>
    id === 'microphone' ? check_microphone_permission() : id === 'accessibility' ? check_accessibility_permission() : check_input_monitoring_permission(),
  request: (id) =>
    id === 'microphone' ? request_microphone_permission() : id === 'accessibility' ? request_accessibility_permission() : request_input_monitoring_permission(),
  openSettings: (id) => open_permission_settings(id),
  reregisterHotkeys: reregister_hotkeys,
};

function isPermissionId(value: unknown): value is PermissionId {
  return typeof value === 'string' && (PERMISSION_IDS as readonly string[]).includes(value);
}

// The required permissions whose state is not true.
export function missingPermissions(snapshot: PermissionSnapshot): PermissionId[] {
  return (snapshot.required ?? []).filter((id) => snapshot.states[id] !== true);
}

export function remainingCount(snapshot: PermissionSnapshot): number {
  return missingPermissions(snapshot).length;
}

// Every required state is known (true or false).
export function allKnown(snapshot: PermissionSnapshot): boolean {
  return snapshot.required !== null && snapshot.checked && snapshot.required.every((id) => typeof snapshot.states[id] === 'boolean');
}

export function allReady(snapshot: PermissionSnapshot): boolean {
  return snapshot.required !== null && snapshot.checked && remainingCount(snapshot) === 0;
}

export class PermissionStore {
  private snapshot: PermissionSnapshot = { required: null, states: {}, checked: false };
  private readonly listeners = new Set<() => void>();
  // Only the newest pass may store its answers; a request or the last user leaving raises it.
  private pass = 0;
  private listRead: Promise<PermissionId[] | null> | null = null;
  // Input Monitoring was last seen granted in this window.
  private monitoringSeen = false;
  private users = 0;

  constructor(private readonly commands: PermissionCommands = PAGE_COMMANDS) {}

  current = (): PermissionSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // A screen that shows the state: while none does, no answer changes it.
  attach(): () => void {
    this.users += 1;
    let attached = true;
    return () => {
      if (!attached) return;
      attached = false;
      this.users -= 1;
      if (this.users === 0) this.pass += 1;
    };
  }

  // One check pass: the required list (read once; calls while the first read is pending share
  // it), then every check at once.
  async checkAll(): Promise<void> {
    const pass = ++this.pass;
    const required = await this.requiredList();
    if (required === null) return;
    const answers = await Promise.all(
      required.map((id) =>
        this.commands.check(id).then(
          (granted) => (typeof granted === 'boolean' ? granted : null),
          () => null,
        ),
      ),
    );
    if (pass !== this.pass || this.users === 0) return;
    const states: PermissionSnapshot['states'] = {};
    required.forEach((id, i) => (states[id] = answers[i] ?? null));
    this.store({ required, states, checked: true });
  }

  // Asks for one permission; true when it is granted now. A refusal opens the settings where
  // the user can grant it.
  async requestGrant(id: PermissionId): Promise<boolean> {
    if (!this.snapshot.required?.includes(id)) return false;
    this.pass += 1;
    let granted: boolean;
    try {
      granted = (await this.commands.request(id)) === true;
    } catch (e) {
      logger.warn(`requestGrant(${id}) failed: ${errorText(e)}`);
      return false;
    }
    if (granted) {
      this.store({ ...this.snapshot, states: { ...this.snapshot.states, [id]: true } });
      return true;
    }
    this.commands.openSettings(id).catch((e: unknown) => logger.warn(`open_permission_settings failed: ${errorText(e)}`));
    return false;
  }

  private requiredList(): Promise<PermissionId[] | null> {
    if (this.snapshot.required) return Promise.resolve(this.snapshot.required);
    if (!this.listRead) {
      this.listRead = this.commands.required().then(
        (list) => {
          const ids = Array.isArray(list) ? list.filter(isPermissionId) : [];
          return ids;
        },
        (e: unknown) => {
          logger.warn(`permission discovery failed: ${errorText(e)}`);
          // The next pass reads again.
          this.listRead = null;
          return null;
        },
      );
    }
    return this.listRead;
  }

  private store(next: PermissionSnapshot): void {
    const monitoring = next.states.inputMonitoring;
    this.snapshot = next;
    if (monitoring === true && !this.monitoringSeen) {
      this.monitoringSeen = true;
      this.commands.reregisterHotkeys().catch((e: unknown) => logger.warn(`reregister_hotkeys failed: ${errorText(e)}`));
    } else if (monitoring === false) {
      this.monitoringSeen = false;
    }
    for (const listener of this.listeners) listener();
  }
}

let pageStore: PermissionStore | null = null;

// The page's one store.
export function permissionStore(): PermissionStore {
  pageStore ??= new PermissionStore();
  return pageStore;
}

// Tests start each case with a fresh store.
export function resetPermissionStore(store: PermissionStore | null = null): void {
  pageStore = store;
}

export interface PermissionState extends PermissionSnapshot {
  remaining: number;
  allReady: boolean;
  checkAll: () => Promise<void>;
  requestGrant: (id: PermissionId) => Promise<boolean>;
}

// The page's permission state while the component is mounted: a pass when it mounts, one
// every time the window gains the focus (the user comes back from granting), and one every
// `pollMs` when given.
export function usePermissions({ pollMs }: { pollMs?: number } = {}): PermissionState {
  const store = permissionStore();
  const snapshot = useSyncExternalStore(store.subscribe, store.current);
  useEffect(() => {
    const detach = store.attach();
    const check = () => void store.checkAll();
    check();
    window.addEventListener('focus', check);
    const timer = pollMs ? window.setInterval(check, pollMs) : null;
    return () => {
      window.removeEventListener('focus', check);
      if (timer !== null) window.clearInterval(timer);
      detach();
    };
  }, [store, pollMs]);
  return {
    ...snapshot,
    remaining: remainingCount(snapshot),
    allReady: allReady(snapshot),
    checkAll: () => store.checkAll(),
    requestGrant: (id) => store.requestGrant(id),
  };
}

// The permissions tab's sidebar badge: the number of missing permissions once they are known.
export function usePermissionBadge(): number | null {
  const permissions = usePermissions();
  return permissions.required !== null && permissions.checked ? permissions.remaining : null;
}
