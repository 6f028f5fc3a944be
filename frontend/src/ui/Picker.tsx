import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { localizeError } from '../lib/errors';
import { errorText } from '../shell/errorText';
import { Floating } from './floating';

export interface PickerOption {
  key: string;
  label: string;
}

export interface PickerPage {
  items: PickerOption[];
  nextCursor: string | null;
}

export type PageLoader = (cursor: string | null) => Promise<PickerPage>;

interface PageCache {
  items: PickerOption[];
  nextCursor: string | null;
  complete: boolean;
}

// Pages already loaded, per cache key, for the life of the window.
const pageCaches = new Map<string, PageCache>();

export function clearPickerCache(): void {
  pageCaches.clear();
}

function mergeItems(existing: PickerOption[], added: PickerOption[]): PickerOption[] {
  const seen = new Set(existing.map((o) => o.key));
  const out = [...existing];
  for (const item of added) {
    if (seen.has(item.key)) continue;
    seen.add(item.key);
    out.push(item);
  }
  return out;
}

// The picker's own words, each given by the screen that uses it (generic ones otherwise).
export interface PickerTexts {
  filter?: string;
  loading?: string;
  retry?: string;
  nothingFound?: string;
  manual?: string;
}

export interface PickerProps {
  value: string;
  onChange: (key: string) => void;
  options?: PickerOption[];
  loadPage?: PageLoader;
  cacheKey?: string;
  filterable?: boolean;
  placeholder?: string;
  label?: string;
  texts?: PickerTexts;
  // Given, manual entry (the footer's button, or an empty complete list) is the caller's: a value
  // typed there may need a check before it is kept, so the picker's own text field never opens.
  onManual?: () => void;
  // The part of the window the open list stays within (its card); the window when not given.
  bounds?: RefObject<HTMLElement | null>;
}

export function Picker({ value, onChange, options = [], loadPage, cacheKey, filterable = false, placeholder, label, texts = {}, onManual, bounds }: PickerProps) {
  const { t } = useTranslation();
  const paged = Boolean(loadPage && cacheKey);
  const [cache, setCache] = useState<PageCache | null>(() => (paged && cacheKey ? pageCaches.get(cacheKey) ?? null : null));
  const [open, setOpen] = useState(false);
  const [filter, setFilter] = useState('');
  const [focused, setFocused] = useState(0);
  const [loading, setLoading] = useState(false);
  // The failed page load's error text as the application gave it, shown localised.
  const [failure, setFailure] = useState<string | null>(null);
  const [ownManual, setManual] = useState(false);
  const manualHandler = useRef(onManual);
  manualHandler.current = onManual;
  const enterManual = useCallback(() => {
    if (manualHandler.current) manualHandler.current();
    else setManual(true);
  }, []);
  const manual = ownManual && !onManual;
  const button = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement | null>(null);
  const optionRefs = useRef<(HTMLLIElement | null)[]>([]);

  const all = paged ? cache?.items ?? [] : options;
  const needle = filter.toLowerCase();
  const shown = filterable && needle ? all.filter((o) => o.key.toLowerCase().includes(needle)) : all;
  const chosen = all.find((o) => o.key === value);

  const loadNext = useCallback(async () => {
    if (!loadPage || !cacheKey) return;
    const current = pageCaches.get(cacheKey) ?? { items: [], nextCursor: null, complete: false };
    if (current.complete) return;
    setLoading(true);
    setFailure(null);
    try {
      const page = await loadPage(current.nextCursor);
      const next: PageCache = { items: mergeItems(current.items, page.items), nextCursor: page.nextCursor, complete: page.nextCursor === null };
      pageCaches.set(cacheKey, next);
      setCache(next);
      if (next.complete && next.items.length === 0) enterManual();
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [loadPage, cacheKey, enterManual]);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    setFilter('');
    if (refocus) button.current?.focus();
  }, []);

  const openList = () => {
    setOpen(true);
    setFocused(Math.max(0, shown.findIndex((o) => o.key === value)));
    if (paged && !(cacheKey && pageCaches.get(cacheKey)?.complete)) void loadNext();
  };

  useEffect(() => {
    if (!open) return undefined;
    const pressed = (e: MouseEvent) => {
      const target = e.target as Node;
      if (layer.current?.contains(target) || button.current?.contains(target)) return;
      close(false);
    };
    document.addEventListener('mousedown', pressed, true);
    return () => document.removeEventListener('mousedown', pressed, true);
  }, [open, close]);

  useEffect(() => {
    if (open && !filterable) optionRefs.current[focused]?.focus();
  }, [open, focused, filterable, shown.length]);

  const choose = (key: string) => {
    onChange(key);
    close(true);
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close(true);
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      if (shown.length === 0) return;
      setFocused((f) => (e.key === 'ArrowDown' ? (f + 1) % shown.length : (f - 1 + shown.length) % shown.length));
    } else if ((e.key === 'Enter' || (e.key === ' ' && !filterable)) && shown[focused]) {
      e.preventDefault();
      choose(shown[focused].key);
    }
  };

  if (manual) {
    return (
      <span className="kt-picker-manual">
        <input className="kt-input" aria-label={label} value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
        {(all.length > 0 || !paged) && (
          <button type="button" className="kt-button kt-button-ghost kt-button-sm" onClick={() => setManual(false)}>
            {t('common.back_to_list')}
          </button>
        )}
      </span>
    );
  }

  return (
    <>
      <button
        ref={button}
        type="button"
        className="kt-button kt-picker-button"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-label={label}
        onClick={() => (open ? close(true) : openList())}
      >
        {chosen?.label ?? (value || placeholder || t('common.choose'))}
      </button>
      {open && (
        <Floating anchor={button} within={bounds} layerRef={layer} className="kt-popover">
          <div onKeyDown={onKey}>
            {filterable && (
              <input
                className="kt-input"
                autoFocus
                aria-label={texts.filter ?? t('common.filter')}
                placeholder={texts.filter ?? t('common.filter')}
                value={filter}
                onChange={(e) => {
                  setFilter(e.target.value);
                  setFocused(0);
                }}
              />
            )}
            <ul className="kt-picker-list" role="listbox">
              {shown.map((o, i) => (
                <li
                  key={o.key}
                  ref={(node) => {
                    optionRefs.current[i] = node;
                  }}
                  role="option"
                  tabIndex={-1}
                  className="kt-picker-option"
                  aria-selected={i === focused}
                  data-key={o.key}
                  onMouseDown={(e) => e.preventDefault()}
                  onClick={() => choose(o.key)}
                >
                  {o.label}
                </li>
              ))}
            </ul>
            {shown.length === 0 && !loading && !failure && <div className="kt-muted">{texts.nothingFound ?? t('common.nothing_found')}</div>}
            {loading && <div className="kt-muted">{texts.loading ?? t('common.loading')}</div>}
            {failure && (
              <div role="alert" className="kt-picker-failure" data-testid="picker-load-failed">
                <span>{t('common.load_failed', { error: localizeError(failure, t) })}</span>
                <button type="button" className="kt-button kt-button-sm" onClick={() => void loadNext()}>
                  {texts.retry ?? t('common.retry')}
                </button>
              </div>
            )}
            {paged && cache && !cache.complete && !loading && !failure && (
              <button type="button" className="kt-button kt-button-ghost kt-button-sm" data-more="" onClick={() => void loadNext()}>
                …
              </button>
            )}
            <button
              type="button"
              className="kt-button kt-button-ghost kt-button-sm"
              data-manual=""
              onClick={() => {
                close(false);
                enterManual();
              }}
            >
              {texts.manual ?? t('common.manual_entry')}
            </button>
          </div>
        </Floating>
      )}
    </>
  );
}
