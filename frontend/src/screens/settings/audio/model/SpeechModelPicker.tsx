// The speech-model picker: a closed button showing the current row and, open, the list of
// custom, installed and catalog models with their chips, actions and an information preview;
// beside it a menu (test, connect a custom folder, open the models folder) and below it the
// custom-model panel and the error lines. It only draws: the owner (the audio tab, the
// onboarding's model step) decides what a choice, a stop or an update does.
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { Ellipsis, FolderOpen, Info } from 'lucide-react';
import { open_models_dir_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { logger } from '../../../../shell/logger';
import { Floating } from '../../../../ui/floating';
import { CustomModelPanel } from './CustomModelPanel';
import { languageSummary } from './languages';
import {
  buildRows,
  capabilityKey,
  choiceOutcome,
  filterRows,
  isActiveRow,
  presentCategories,
  rowAction,
  rowChip,
  shownRow,
  sizeLabel,
  type DownloadProgress,
  type ModelRow,
  type PickerActivity,
  type RowChip,
  type SpeechModelLists,
} from './rows';

export interface SpeechModelPickerProps {
  lists: SpeechModelLists;
  // The settings' `sttCustomModelPaths`.
  customPaths: readonly string[];
  // The configured model's path, '' when none.
  activePath: string;
  // The catalog entry the closed picker points at when nothing is active or downloading.
  selectedId: string | null;
  // The tracked download: its model, its last progress record (null before the first) and
  // whether a stop was asked for.
  downloadingId: string | null;
  progress: DownloadProgress | null;
  stopping: boolean;
  // The model being activated, if any.
  activatingId: string | null;
  // A row was chosen and something should happen: 'download' for a catalog model that is not
  // installed (the owner downloads it and activates it after), 'activate' otherwise. Choices
  // that change nothing (the active row, the downloading row) are not reported.
  onChoose: (row: ModelRow, outcome: 'activate' | 'download') => void;
  onStop: () => void;
  // The update action of an installed catalog model with a new artifact.
  onUpdate: (row: ModelRow) => void;
  // Removes a custom path from the settings' list (files stay on disk). Without it no row
  // offers Forget.
  onForget?: (path: string) => void;
  // "Use" in the custom-model panel, with the validated folder. Without it the menu offers no
  // custom model.
  onUseCustom?: (folder: string) => void;
  // The menu's test action; without it the menu offers no test.
  onTest?: () => void;
  testing?: boolean;
  // The menu's "open models folder" (default shown).
  showModelsFolder?: boolean;
  // Already localised texts shown below the picker ('' for none).
  downloadError?: string;
  activationError?: string;
  // Said in place of the list's end when the shipped catalog is empty (default on).
  noteEmptyCatalog?: boolean;
}

export function SpeechModelPicker(props: SpeechModelPickerProps) {
  const { t, i18n } = useTranslation();
  const { lists, customPaths, activePath, selectedId, downloadingId, progress, stopping, activatingId } = props;
  const locale = i18n.language || 'ru';
  const rows = useMemo(() => buildRows(lists, customPaths, activePath, locale), [lists, customPaths, activePath, locale]);
  const activity: PickerActivity = { activePath, downloadingId, progress, stopping, activatingId };
  const categories = useMemo(() => presentCategories(lists.catalog), [lists.catalog]);
  const [open, setOpen] = useState(false);
  const [category, setCategory] = useState<string | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const layer = useRef<HTMLDivElement | null>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  const menuLayer = useRef<HTMLDivElement | null>(null);
  const shown = shownRow(rows, activity, selectedId);
  const visible = filterRows(rows, category);

  useEffect(() => {
    if (category !== null && !categories.includes(category)) setCategory(null);
  }, [categories, category]);

  // Opened, the keyboard starts on the shown row (or the first one).
  useEffect(() => {
    if (!open) return;
    const list = layer.current;
    const options = Array.from(list?.querySelectorAll<HTMLElement>('[role="option"]') ?? []);
    const target = options.find((o) => o.dataset.testid === `model-row-${shown?.id ?? ''}`) ?? options[0];
    target?.focus();
    // Only the opening moves the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useOutsidePress(open, [layer, button], () => setOpen(false));
  useOutsidePress(menuOpen, [menuLayer, menuButton], () => setMenuOpen(false));

  const choose = (row: ModelRow) => {
    const outcome = choiceOutcome(row, activity);
    setOpen(false);
    button.current?.focus();
    if (outcome !== 'none') props.onChoose(row, outcome);
  };

  const chipText = (chip: RowChip) => (chip.key ? t(chip.key, chip.values) : chip.text);

  const closedLabel = (): ReactNode => {
    if (rows.length === 0) return <span className="kt-muted">{t('settings.audio.model_picker.no_models')}</span>;
    if (!shown) return <span className="kt-muted">{t('settings.audio.model_picker.select_model')}</span>;
    const chip = rowChip(shown, activity, true);
    return (
      <>
        {isActiveRow(shown, activePath) && <span className="audio-model-dot" aria-hidden="true" />}
        <span className="audio-model-name">{shown.name}</span>
        <Chip chip={chip} text={chipText(chip)} statusText={t(chip.statusKey, chip.statusValues)} />
      </>
    );
  };

  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      setOpen(false);
      button.current?.focus();
      return;
    }
    const options = Array.from(layer.current?.querySelectorAll<HTMLElement>('[role="option"]') ?? []);
    const at = options.indexOf(document.activeElement as HTMLElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (at < 0 && !(e.target as HTMLElement).closest('[role="option"]')) return;
      e.preventDefault();
      if (options.length === 0) return;
      const next = e.key === 'ArrowDown' ? (at + 1) % options.length : (at - 1 + options.length) % options.length;
      options[next]?.focus();
    }
  };

  return (
    <div className="audio-model-picker" data-testid="model-picker">
      <div className="audio-model-picker-line">
        <button
          ref={button}
          type="button"
          className="kt-button kt-picker-button audio-model-picker-button"
          aria-haspopup="listbox"
          aria-expanded={open}
          data-testid="model-picker-button"
          data-row={shown?.id ?? ''}
          onClick={() => setOpen((o) => !o)}
        >
          {closedLabel()}
        </button>
        <button
          ref={menuButton}
          type="button"
          className="kt-button kt-button-ghost audio-model-menu-button"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          aria-label={t('settings.audio.model_picker.more_actions')}
          title={t('settings.audio.model_picker.more_actions')}
          data-testid="model-more-actions"
          onClick={() => setMenuOpen((o) => !o)}
        >
          <Ellipsis size={16} aria-hidden="true" />
        </button>
      </div>
      {open && (
        <Floating anchor={button} layerRef={layer} className="kt-popover audio-model-popover">
          <div onKeyDown={onListKey}>
            {categories.length > 0 && <CategoryBar categories={categories} value={category} onChange={setCategory} />}
            <ul className="kt-picker-list audio-model-list" role="listbox" data-testid="model-list">
              {visible.map((row) => (
                <PickerRow
                  key={row.id}
                  row={row}
                  lists={lists}
                  activity={activity}
                  uiLanguage={locale}
                  chipText={chipText}
                  onChoose={() => choose(row)}
                  onStop={props.onStop}
                  onUpdate={() => props.onUpdate(row)}
                  onForget={props.onForget ? () => props.onForget?.(row.path) : undefined}
                />
              ))}
            </ul>
            {rows.length === 0 && <div className="kt-muted">{t('settings.audio.model_picker.no_models')}</div>}
            {lists.catalog.length === 0 && rows.length > 0 && props.noteEmptyCatalog !== false && (
              <div className="kt-muted" data-testid="model-catalog-empty">
                {t('settings.audio.model_picker.catalog_empty')}
              </div>
            )}
          </div>
        </Floating>
      )}
      {menuOpen && (
        <Floating anchor={menuButton} layerRef={menuLayer} align="end" className="kt-popover audio-model-menu" role="menu">
          <MenuItems
            testing={props.testing === true}
            onTest={props.onTest}
            onConnect={props.onUseCustom ? () => setPanelOpen((p) => !p) : undefined}
            showModelsFolder={props.showModelsFolder !== false}
            close={(refocus) => {
              setMenuOpen(false);
              if (refocus) menuButton.current?.focus();
            }}
          />
        </Floating>
      )}
      {lists.catalog.length === 0 && rows.length > 0 && props.noteEmptyCatalog !== false && !open && (
        <div className="kt-muted audio-model-note" data-testid="model-catalog-empty-note">
          {t('settings.audio.model_picker.catalog_empty')}
        </div>
      )}
      {panelOpen && props.onUseCustom && (
        <CustomModelPanel
          onUse={(folder) => {
            props.onUseCustom?.(folder);
            setPanelOpen(false);
          }}
        />
      )}
      {props.downloadError ? (
        <div className="audio-error" role="alert" data-testid="model-download-error">
          {props.downloadError}
        </div>
      ) : null}
      {props.activationError ? (
        <div className="audio-error" role="alert" data-testid="model-activation-error">
          {props.activationError}
        </div>
      ) : null}
    </div>
  );
}

function useOutsidePress(active: boolean, inside: React.RefObject<HTMLElement | null>[], close: () => void) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!active) return undefined;
    const pressed = (e: MouseEvent) => {
      const target = e.target as Node;
      if (inside.some((r) => r.current?.contains(target))) return;
      latest.current();
    };
    document.addEventListener('mousedown', pressed, true);
    return () => document.removeEventListener('mousedown', pressed, true);
    // The refs are stable objects.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active]);
}

function Chip({ chip, text, statusText }: { chip: RowChip; text: string; statusText: string }) {
  const style = chip.fill !== null ? { backgroundSize: `${chip.fill}% 100%` } : undefined;
  return (
    <span className={`audio-model-chip${chip.fill !== null ? ' audio-model-chip-progress' : ''}`} style={style} title={statusText} data-testid="model-chip" data-status={chip.statusKey.split('.').pop()}>
      {text && <span aria-hidden="true">{text}</span>}
      <span className="audio-visually-hidden">{statusText}</span>
    </span>
  );
}

function CategoryBar({ categories, value, onChange }: { categories: string[]; value: string | null; onChange: (c: string | null) => void }) {
  const { t } = useTranslation();
  const items: (string | null)[] = [null, ...categories];
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = refs.current.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    let next: number | null = null;
    if (e.key === 'ArrowRight') next = (at + 1) % items.length;
    else if (e.key === 'ArrowLeft') next = (at - 1 + items.length) % items.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = items.length - 1;
    else if (e.key === 'ArrowDown' || (e.key === 'Tab' && !e.shiftKey)) {
      const first = (e.currentTarget.parentElement?.querySelector('[role="option"]') as HTMLElement | null) ?? null;
      if (first) {
        e.preventDefault();
        e.stopPropagation();
        first.focus();
      }
      return;
    }
    if (next === null) return;
    e.preventDefault();
    e.stopPropagation();
    refs.current[next]?.focus();
  };
  return (
    <div className="audio-model-categories" role="toolbar" aria-label={t('settings.audio.model_picker.category_filter_label')} onKeyDown={onKey} data-testid="model-categories">
      {items.map((c, i) => (
        <button
          key={c ?? 'all'}
          ref={(node) => {
            refs.current[i] = node;
          }}
          type="button"
          className={`kt-button kt-button-sm${value === c ? ' kt-button-primary' : ' kt-button-ghost'}`}
          aria-pressed={value === c}
          data-testid={`model-category-${c ?? 'all'}`}
          onClick={() => onChange(c)}
        >
          {t(c ? `settings.audio.model_picker.category_${c}` : 'settings.audio.model_picker.category_all')}
        </button>
      ))}
    </div>
  );
}

function Meter({ label, value, hint }: { label: string; value: number | null; hint: string }) {
  const valid = value !== null && value >= 0 && value <= 10;
  return (
    <span className="audio-model-meter" title={hint}>
      <span className="audio-model-meter-label">{label}</span>
      <span className="audio-model-meter-bar" aria-hidden="true">
        <span style={{ width: valid ? `${value * 10}%` : '0%' }} />
      </span>
      <span className="audio-model-meter-value">{value === null ? '' : String(value)}</span>
    </span>
  );
}

function Meters({ row }: { row: ModelRow }) {
  const { t } = useTranslation();
  const entry = row.entry;
  if (!entry) return null;
  const noData = t('settings.audio.model_picker.metrics_no_data');
  const values = { reference: entry.referenceModel || noData, source: entry.metricsUrl || noData };
  return (
    <span className="audio-model-meters">
      <Meter label={t('settings.audio.model_picker.accuracy_label')} value={entry.accuracy} hint={t('settings.audio.model_picker.accuracy_hint', values)} />
      <Meter label={t('settings.audio.model_picker.speed_label')} value={entry.speed} hint={t('settings.audio.model_picker.speed_hint', values)} />
    </span>
  );
}

function SecondLine({ row, uiLanguage }: { row: ModelRow; uiLanguage: string }) {
  const { t } = useTranslation();
  if (row.kind !== 'catalog' || !row.entry) return <span className="audio-model-second">{row.path}</span>;
  const summary = languageSummary(row.entry, uiLanguage);
  const text =
    summary.kind === 'one'
      ? summary.name
      : summary.kind === 'count'
        ? t('settings.audio.model_picker.language_count', { count: summary.count })
        : summary.kind === 'approx'
          ? t('settings.audio.model_picker.language_approx', { count: summary.count })
          : t('settings.audio.model_picker.language_unknown');
  return <span className="audio-model-second">{text}</span>;
}

interface PickerRowProps {
  row: ModelRow;
  lists: SpeechModelLists;
  activity: PickerActivity;
  uiLanguage: string;
  chipText: (chip: RowChip) => string;
  onChoose: () => void;
  onStop: () => void;
  onUpdate: () => void;
  onForget?: () => void;
}

function PickerRow({ row, lists, activity, uiLanguage, chipText, onChoose, onStop, onUpdate, onForget }: PickerRowProps) {
  const { t } = useTranslation();
  const active = isActiveRow(row, activity.activePath);
  const chip = rowChip(row, activity);
  const action = rowAction(row, activity);
  const info = useRef<HTMLButtonElement>(null);
  const [preview, setPreview] = useState(false);
  const actionButton = (() => {
    if (action === 'stop')
      return (
        <button type="button" className="kt-button kt-button-sm audio-model-action audio-model-action-visible" disabled={activity.stopping} data-testid={`model-stop-${row.id}`} onClick={(e) => { e.stopPropagation(); onStop(); }}>
          {t(activity.stopping ? 'settings.audio.model_picker.stopping' : 'settings.audio.model_picker.stop')}
        </button>
      );
    if (action === 'update')
      return (
        <button type="button" className="kt-button kt-button-sm audio-model-action" data-testid={`model-update-${row.id}`} onClick={(e) => { e.stopPropagation(); onUpdate(); }}>
          {t('settings.audio.model_picker.update')}
        </button>
      );
    if (action === 'forget' && onForget)
      return (
        <button type="button" className="kt-button kt-button-sm kt-button-ghost audio-model-action" title={t('settings.audio.model_picker.forget_model_hint')} data-testid={`model-forget-${row.id}`} onClick={(e) => { e.stopPropagation(); onForget(); }}>
          {t('settings.audio.model_picker.forget_model')}
        </button>
      );
    return null;
  })();
  return (
    <li
      role="option"
      tabIndex={-1}
      aria-selected={active}
      className={`kt-picker-option audio-model-row${active ? ' audio-model-row-active' : ''}`}
      data-testid={`model-row-${row.id}`}
      data-kind={row.kind}
      data-active={active ? 'true' : 'false'}
      onMouseDown={(e) => e.preventDefault()}
      onClick={onChoose}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          onChoose();
        }
      }}
    >
      <span className="audio-model-row-main">
        <span className="audio-model-dot-slot">{active && <span className="audio-model-dot" aria-hidden="true" />}</span>
        {row.kind === 'custom' && <FolderOpen className="audio-model-custom-icon" size={14} aria-hidden="true" />}
        <span className="audio-model-name">{row.name}</span>
        <Chip chip={chip} text={chipText(chip)} statusText={t(chip.statusKey, chip.statusValues)} />
        {row.entry?.recommended && <span className="kt-badge audio-model-recommended">{t('settings.audio.model_picker.recommended_badge')}</span>}
        <span className="audio-model-row-end">
          {actionButton}
          <button
            ref={info}
            type="button"
            className="kt-button kt-button-ghost kt-button-sm audio-model-info"
            aria-label={row.name}
            data-testid={`model-info-${row.id}`}
            onMouseEnter={() => setPreview(true)}
            onMouseLeave={() => setPreview(false)}
            onFocus={() => setPreview(true)}
            onBlur={() => setPreview(false)}
            onClick={(e) => e.stopPropagation()}
          >
            <Info size={14} aria-hidden="true" />
          </button>
        </span>
      </span>
      <span className="audio-model-row-sub">
        <SecondLine row={row} uiLanguage={uiLanguage} />
        {row.kind === 'catalog' && <Meters row={row} />}
      </span>
      {preview && <InfoPreview row={row} lists={lists} anchor={info} chipText={chipText(rowChip(row, { ...activity, downloadingId: null, activatingId: null }))} />}
    </li>
  );
}

export const PREVIEW_WIDTH = 300;

// Below the icon with 6 px between when 260 px remain below it, else above; the right edges
// line up, kept 8 px inside the window.
export function previewPlacement(icon: { top: number; bottom: number; right: number }, view: { width: number; height: number }, height: number): { left: number; top: number } {
  const below = view.height - icon.bottom >= 260;
  const top = below ? icon.bottom + 6 : icon.top - 6 - height;
  const left = Math.max(8, Math.min(icon.right - PREVIEW_WIDTH, view.width - 8 - PREVIEW_WIDTH));
  return { left, top };
}

function InfoPreview({ row, lists, anchor, chipText }: { row: ModelRow; lists: SpeechModelLists; anchor: React.RefObject<HTMLButtonElement | null>; chipText: string }) {
  const { t } = useTranslation();
  const [element, setElement] = useState<HTMLDivElement | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  useEffect(() => {
    const icon = anchor.current;
    if (!icon || !element) return;
    setPlace(previewPlacement(icon.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight }, element.offsetHeight));
  }, [anchor, element]);
  const caps = lists.capabilities[capabilityKey(row)] ?? {};
  const supported = Object.entries(caps)
    .filter(([name, state]) => state === 'supported' && CAPABILITY_ORDER.includes(name))
    .sort(([a], [b]) => CAPABILITY_ORDER.indexOf(a) - CAPABILITY_ORDER.indexOf(b))
    .map(([name]) => t(`settings.audio.capability.${name}`));
  return (
    <div
      ref={setElement}
      className="kt-popover audio-model-preview"
      role="tooltip"
      data-testid="model-preview"
      style={{ position: 'fixed', width: PREVIEW_WIDTH, left: place?.left ?? 0, top: place?.top ?? 0, opacity: place ? 1 : 0 }}
    >
      <div className="audio-model-preview-title">
        <strong>{row.name}</strong> <span className="audio-model-chip">{row.kind === 'catalog' ? sizeLabel(row.entry) || chipText : t('settings.audio.model_picker.custom_model_label')}</span>
      </div>
      {row.kind !== 'catalog' && <div className="audio-model-second">{row.path}</div>}
      {row.kind === 'catalog' && row.entry && (
        <>
          {row.entry.description && <p>{row.entry.description}</p>}
          {row.entry.outputBehavior === 'translates_to_english' && (
            <div title={t('settings.audio.model_picker.behavior_desc_translates_to_english')}>{t('settings.audio.model_picker.behavior_translates_to_english')}</div>
          )}
          <div>{supported.length > 0 ? supported.join(' · ') : t('settings.audio.capability_line_unverified')}</div>
          <Meters row={row} />
        </>
      )}
    </div>
  );
}

export const CAPABILITY_ORDER = ['speech_language', 'decode_speed', 'term_hints', 'digit_normalization', 'long_audio_chunking'];

function MenuItems({ testing, onTest, onConnect, showModelsFolder, close }: { testing: boolean; onTest?: () => void; onConnect?: () => void; showModelsFolder: boolean; close: (refocus: boolean) => void }) {
  const { t } = useTranslation();
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus(), []);
  const item = (key: string, testId: string, run: () => void, disabled = false, ref?: React.RefObject<HTMLButtonElement | null>) => (
    <button
      ref={ref}
      type="button"
      role="menuitem"
      className="kt-button kt-button-ghost audio-model-menu-item"
      disabled={disabled}
      data-testid={testId}
      onClick={() => {
        close(false);
        run();
      }}
    >
      {t(key)}
    </button>
  );
  const items: ReactNode[] = [];
  if (onTest) items.push(<span key="test">{item('settings.audio.model_picker.test_model', 'model-test', onTest, testing, first)}</span>);
  if (onConnect) items.push(<span key="custom">{item('settings.audio.model_picker.connect_custom', 'model-connect-custom', onConnect, false, items.length === 0 ? first : undefined)}</span>);
  if (showModelsFolder)
    items.push(
      <span key="folder">
        {item(
          'common.open_models_folder',
          'model-open-folder',
          () => {
            open_models_dir_cmd('stt').catch((e: unknown) => logger.error(`[models] failed to open models folder: ${errorText(e)}`));
          },
          false,
          items.length === 0 ? first : undefined,
        )}
      </span>,
    );
  return (
    <div
      className="audio-model-menu-items"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          close(true);
        }
      }}
    >
      {items}
    </div>
  );
}
