// What the AI tab keeps of a provider between its screens.
//
// The frame's pending provider edits (`PendingProviderEdits`) hold one `ProviderDraft` per
// provider with unsaved edits, so that the frame's `unsavedIds` are exactly those providers:
// - `provider`: the record as edited (for the unsaved new provider, the whole new record; for a
//   stored provider, its edited copy), or null while only a key or a manual model was typed;
// - `isNew`: true for the unsaved new provider (at most one; it is in no settings list yet);
// - `key`: the API key typed for it, never put into the settings;
// - `manualModel`: the model name typed for a manual verification.
// The scenarios tab reads the stored settings' providers; a draft is what the user has not
// verified yet, so nothing outside this tab should take a model choice from it.
//
// The check of each provider (pending, success or error), its revision (raised by every edit)
// and its model-list revision live in `checks` below: they are no unsaved edit, and a running
// verification must find them after a tab switch.
import type { ProviderRecord } from '../../../lib/settings';
import type { PendingProviderEdits } from '../frame';

export interface ProviderDraft {
  provider: ProviderRecord | null;
  isNew: boolean;
  key: string | null;
  manualModel: string | null;
}

export const EMPTY_DRAFT: ProviderDraft = { provider: null, isNew: false, key: null, manualModel: null };

export function draftOf(edits: PendingProviderEdits, id: string): ProviderDraft | null {
  const d = edits.draft(id) as ProviderDraft | undefined;
  return d && typeof d === 'object' ? d : null;
}

// A draft with nothing left in it is dropped, so the provider no longer counts as unsaved.
export function putDraft(edits: PendingProviderEdits, id: string, draft: ProviderDraft): void {
  if (!draft.isNew && draft.provider === null && draft.key === null && draft.manualModel === null) edits.drop(id);
  else edits.put(id, draft);
}

export function newProviderId(edits: PendingProviderEdits): string | null {
  return edits.unsavedIds.find((id) => draftOf(edits, id)?.isNew) ?? null;
}

export type CheckStatus = 'pending' | 'success' | 'error';

export interface ProviderCheck {
  status: CheckStatus;
  message: string;
  field: 'apiKey' | 'baseUrl' | null;
  // What "Details" shows: the cause behind the message, when there is one.
  details?: string;
}

interface Entry {
  revision: number;
  modelsRevision: number;
  check: ProviderCheck | null;
  // The first model page of the last verification, seeding the model list.
  firstPage: string[] | null;
}

// The checks of every provider for the life of the page. One instance; React reads it through
// `subscribe` and `version`.
class CheckStore {
  private entries = new Map<string, Entry>();
  private listeners = new Set<() => void>();
  private counter = 0;

  private entry(id: string): Entry {
    let e = this.entries.get(id);
    if (!e) {
      e = { revision: 0, modelsRevision: 0, check: null, firstPage: null };
      this.entries.set(id, e);
    }
    return e;
  }

  private changed(): void {
    this.counter += 1;
    for (const l of this.listeners) l();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  version = (): number => this.counter;

  revision(id: string): number {
    return this.entry(id).revision;
  }

  // An edit: a new revision, and a finished check is cleared.
  edited(id: string): void {
    const e = this.entry(id);
    e.revision += 1;
    if (e.check && e.check.status !== 'pending') e.check = null;
    this.changed();
  }

  check(id: string): ProviderCheck | null {
    return this.entry(id).check;
  }

  setCheck(id: string, check: ProviderCheck | null): void {
    this.entry(id).check = check;
    this.changed();
  }

  anyPending(): boolean {
    return [...this.entries.values()].some((e) => e.check?.status === 'pending');
  }

  modelsRevision(id: string): number {
    return this.entry(id).modelsRevision;
  }

  firstPage(id: string): string[] | null {
    return this.entry(id).firstPage;
  }

  // A successful verification starts a new model list, seeded with its first page.
  newModelList(id: string, firstPage: string[] | null): void {
    const e = this.entry(id);
    e.modelsRevision += 1;
    e.firstPage = firstPage;
    this.changed();
  }
}

export const checks = new CheckStore();
