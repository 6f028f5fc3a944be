// The history tab's state: the diary's query and pages, the filters, status and storage
// statistics, all re-read on "history-changed", and the storage view's retention choice.
import { useCallback, useEffect, useRef, useState } from 'react';
import { history_filters, history_list, history_retention_preview, history_status, history_storage_stats } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { useAppEvent } from '../../../shell/events';
import type { UpdateSettings } from '../frame';
import { FIRST_PAGE, pageLimit, reloadTarget, SEARCH_DELAY_MS, searchText } from './format';
import { readFilters, readListPage, readPreview, readStats, readStatus, type Filters, type HistoryStatus, type ListItem, type RetentionPreview, type StorageStats } from './records';

export interface Query {
  text: string | null;
  app: string | null;
  scenario: string | null;
}

export interface DiaryList {
  items: ListItem[];
  nextCursor: unknown;
  textlessExcluded: number;
  // True once a page of the current query is shown.
  shown: boolean;
  loading: boolean;
  error: string | null;
}

const EMPTY_LIST: DiaryList = { items: [], nextCursor: null, textlessExcluded: 0, shown: false, loading: false, error: null };

function queryArgs(query: Query, limit: number, cursor: unknown): Record<string, unknown> {
  const args: Record<string, unknown> = { text: query.text, app: query.app, scenario: query.scenario, limit };
  if (cursor !== null && cursor !== undefined) args.cursor = cursor;
  return args;
}

export function useDiary(enabled: boolean, onQueryChange: () => void) {
  const [field, setFieldText] = useState('');
  const [query, setQuery] = useState<Query>({ text: null, app: null, scenario: null });
  const [list, setList] = useState<DiaryList>(EMPTY_LIST);
  const [filters, setFilters] = useState<Filters>({ apps: [], scenarios: [] });
  const [status, setStatus] = useState<HistoryStatus | null>(null);
  const [stats, setStats] = useState<StorageStats | null>(null);
  const [statsError, setStatsError] = useState<string | null>(null);
  const request = useRef(0);
  const more = useRef(false);
  const listRef = useRef(list);
  listRef.current = list;
  const shownQuery = useRef<string | null>(null);
  const searchTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mounted = useRef(true);
  const queryChanged = useRef(onQueryChange);
  queryChanged.current = onQueryChange;

  const load = useCallback(
    async (current: Query) => {
      const id = ++request.current;
      more.current = false;
      const key = JSON.stringify(current);
      const same = shownQuery.current === key;
      const target = reloadTarget(same ? listRef.current.items.length : 0, same);
      if (!same) {
        setList({ ...EMPTY_LIST, loading: true });
        queryChanged.current();
      } else setList((l) => ({ ...l, loading: true }));
      const collected: ListItem[] = [];
      let cursor: unknown = null;
      let textless = 0;
      try {
        do {
          const page = readListPage(await history_list(queryArgs(current, pageLimit(target, collected.length), cursor)));
          if (id !== request.current || !mounted.current) return;
          collected.push(...page.items);
          cursor = page.nextCursor;
          textless = page.textlessExcluded;
        } while (cursor !== null && collected.length < target);
        shownQuery.current = key;
        setList({ items: collected, nextCursor: cursor, textlessExcluded: textless, shown: true, loading: false, error: null });
      } catch (e) {
        if (id !== request.current || !mounted.current) return;
        setList((l) => ({ ...l, loading: false, error: errorText(e) }));
      }
    },
    [],
  );

  const loadMore = useCallback(async () => {
    const current = listRef.current;
    if (more.current || current.loading || current.nextCursor === null || !current.shown) return;
    more.current = true;
    const id = request.current;
    try {
      const page = readListPage(await history_list(queryArgs(query, FIRST_PAGE, current.nextCursor)));
      if (id !== request.current || !mounted.current) return;
      setList((l) => ({ ...l, items: [...l.items, ...page.items], nextCursor: page.nextCursor, textlessExcluded: page.textlessExcluded, error: null }));
    } catch (e) {
      if (id !== request.current || !mounted.current) return;
      setList((l) => ({ ...l, error: errorText(e) }));
    } finally {
      if (id === request.current) more.current = false;
    }
  }, [query]);

  const readSide = useCallback(() => {
    history_filters().then(
      (v) => mounted.current && setFilters(readFilters(v)),
      () => {},
    );
    history_status().then(
      (v) => mounted.current && setStatus(readStatus(v)),
      () => {},
    );
    history_storage_stats().then(
      (v) => {
        if (!mounted.current) return;
        setStats(readStats(v));
        setStatsError(null);
      },
      (e: unknown) => mounted.current && setStatsError(errorText(e)),
    );
  }, []);

  useEffect(() => {
    mounted.current = true;
    readSide();
    return () => {
      mounted.current = false;
      request.current += 1;
      if (searchTimer.current) clearTimeout(searchTimer.current);
    };
  }, [readSide]);

  // Nothing is asked while history is off; turning it on loads the list.
  useEffect(() => {
    if (!enabled) {
      request.current += 1;
      shownQuery.current = null;
      setList(EMPTY_LIST);
      return;
    }
    void load(query);
  }, [enabled, query, load]);

  useAppEvent('history-changed', () => {
    readSide();
    if (enabled) void load(query);
  });

  const setField = (value: string) => {
    setFieldText(value);
    if (searchTimer.current) clearTimeout(searchTimer.current);
    searchTimer.current = setTimeout(() => {
      searchTimer.current = null;
      const text = searchText(value);
      setQuery((q) => (q.text === text ? q : { ...q, text }));
    }, SEARCH_DELAY_MS);
  };

  return {
    field,
    setField,
    query,
    setApp: (app: string | null) => setQuery((q) => ({ ...q, app })),
    setScenario: (scenario: string | null) => setQuery((q) => ({ ...q, scenario })),
    resetFilters: () => {
      if (searchTimer.current) clearTimeout(searchTimer.current);
      setFieldText('');
      setQuery({ text: null, app: null, scenario: null });
    },
    list,
    retry: () => void load(query),
    loadMore,
    filters,
    status,
    stats,
    statsError,
    readSide,
  };
}

export type Diary = ReturnType<typeof useDiary>;

export type RetentionState =
  | { kind: 'idle' }
  | { kind: 'previewing'; days: number }
  | { kind: 'confirm'; days: number; preview: RetentionPreview }
  | { kind: 'failed'; reason: string };

// The retention choice: longer periods are saved at once, a shorter one only after the preview
// says nothing would be deleted or the user confirms. Only the latest choice's answer counts.
export function useRetention(current: number, updateSettings: UpdateSettings) {
  const [state, setState] = useState<RetentionState>({ kind: 'idle' });
  const request = useRef(0);
  useEffect(
    () => () => {
      request.current += 1;
    },
    [],
  );
  const save = (days: number) => updateSettings({ historyRetentionDays: days });
  const choose = (days: number) => {
    const id = ++request.current;
    if (days >= current) {
      setState({ kind: 'idle' });
      if (days !== current) save(days);
      return;
    }
    setState({ kind: 'previewing', days });
    history_retention_preview(days).then(
      (v) => {
        if (id !== request.current) return;
        const preview = readPreview(v);
        if (preview.entries === 0) {
          setState({ kind: 'idle' });
          save(days);
        } else setState({ kind: 'confirm', days, preview });
      },
      (e: unknown) => {
        if (id !== request.current) return;
        setState({ kind: 'failed', reason: errorText(e) });
      },
    );
  };
  const keep = () => {
    request.current += 1;
    setState({ kind: 'idle' });
  };
  const apply = () => {
    if (state.kind !== 'confirm') return;
    request.current += 1;
    save(state.days);
    setState({ kind: 'idle' });
  };
  const pending = state.kind === 'previewing' || state.kind === 'confirm' ? state.days : null;
  return { state, pending, choose, keep, apply };
}
