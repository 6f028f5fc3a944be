// The history commands' answers as the tab reads them. Every reader takes any value and gives a
// well-formed record, so an answer of another shape shows as empty rather than breaking the page.
import { asObject, isNumber, isText, type JsonObject } from '../../../lib/json';

export const text = (v: unknown): string | null => (isText(v) ? v : null);
const num = (v: unknown, fallback = 0): number => (isNumber(v) ? v : fallback);
export const list = (v: unknown): JsonObject[] => (Array.isArray(v) ? v.map(asObject) : []);

export interface SourceApp {
  name: string | null;
  bundleId: string | null;
}

export interface Stored {
  text: boolean;
  audio: boolean;
}

export interface ListItem {
  id: string;
  appKey: string;
  app: SourceApp;
  startedAtMs: number;
  durationMs: number;
  status: string;
  stored: Stored;
  preview: string | null;
  scenario: { id: string; title: string } | null;
}

export interface ListPage {
  items: ListItem[];
  nextCursor: unknown;
  textlessExcluded: number;
}

export interface Filters {
  apps: { key: string; name: string | null; count: number }[];
  scenarios: { id: string; title: string; count: number }[];
}

export interface HistoryStatus {
  lastWriteError: unknown;
  indexReady: boolean;
  corrupted: number;
}

export interface StorageStats {
  entries: number;
  audioBytes: number;
  textBytes: number;
  firstAtMs: number | null;
}

export interface RetentionPreview {
  entries: number;
  olderThanMs: number;
  bytes: number;
}

export function readApp(v: unknown): SourceApp {
  const o = asObject(v);
  return { name: text(o.name), bundleId: text(o.bundleId) };
}

export function readStored(v: unknown): Stored {
  const o = asObject(v);
  return { text: o.text === true, audio: o.audio === true };
}

export function readListPage(v: unknown): ListPage {
  const o = asObject(v);
  return {
    items: list(o.items)
      .filter((i) => isText(i.id))
      .map((i) => ({
        id: i.id as string,
        appKey: text(i.appKey) ?? '',
        app: readApp(i.app),
        startedAtMs: num(i.startedAtMs),
        durationMs: num(i.durationMs),
        status: text(i.status) ?? '',
        stored: readStored(i.stored),
        preview: text(i.preview),
        scenario: i.scenario && isText(asObject(i.scenario).title) ? { id: isText(asObject(i.scenario).id) ? (asObject(i.scenario).id as string) : '', title: asObject(i.scenario).title as string } : null,
      })),
    nextCursor: o.nextCursor ?? null,
    textlessExcluded: num(o.textlessExcluded),
  };
}

export function readFilters(v: unknown): Filters {
  const o = asObject(v);
  return {
    apps: list(o.apps)
      .filter((a) => isText(a.key))
      .map((a) => ({ key: a.key as string, name: text(a.name), count: num(a.count) })),
    scenarios: list(o.scenarios)
      .filter((s) => isText(s.id))
      .map((s) => ({ id: s.id as string, title: text(s.title) ?? '', count: num(s.count) })),
  };
}

export function readStatus(v: unknown): HistoryStatus {
  const o = asObject(v);
  return { lastWriteError: o.lastWriteError ?? null, indexReady: o.indexReady !== false, corrupted: num(o.corrupted) };
}

export function readStats(v: unknown): StorageStats {
  const o = asObject(v);
  return { entries: num(o.entries), audioBytes: num(o.audioBytes), textBytes: num(o.textBytes), firstAtMs: isNumber(o.firstAtMs) ? o.firstAtMs : null };
}

export function readPreview(v: unknown): RetentionPreview {
  const o = asObject(v);
  return { entries: num(o.entries), olderThanMs: num(o.olderThanMs), bytes: num(o.bytes) };
}

// The app's name, else its bundle id, else nothing known.
export function appLabel(app: SourceApp): string | null {
  return app.name || app.bundleId || null;
}
