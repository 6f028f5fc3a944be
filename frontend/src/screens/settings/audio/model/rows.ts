// The speech-model picker's rows and what each row shows, as pure functions over the three model
// lists (catalog, installed models, capability map) and the settings' custom paths. The audio
// tab and the onboarding's model step both build their picker from these.
import type { CapabilityState } from '../subTabs';

export interface SttCatalogModel {
  id: string;
  name: string;
  description: string;
  sizeMb: number | null;
  quantization: string;
  languages: string[];
  languageCountLabel: string;
  recommended: boolean;
  accuracy: number | null;
  speed: number | null;
  metricsUrl: string;
  referenceModel: string;
  outputBehavior: string;
  sha256: string;
  artifactRevision: number;
}

export interface InstalledSttModel {
  id: string;
  path: string;
  installedSha256: string | null;
}

// Model id to capability name to state.
export type CapabilityMap = Readonly<Record<string, Readonly<Record<string, CapabilityState>>>>;

export interface SpeechModelLists {
  catalog: SttCatalogModel[];
  installed: InstalledSttModel[];
  capabilities: CapabilityMap;
}

export const EMPTY_LISTS: SpeechModelLists = { catalog: [], installed: [], capabilities: {} };

export type ModelRowKind = 'custom' | 'installed' | 'catalog';

export interface ModelRow {
  // "custom-" and the base name for custom rows, the installed or catalog id otherwise.
  id: string;
  kind: ModelRowKind;
  name: string;
  // The model's folder; '' for a catalog model that is not installed.
  path: string;
  forgettable: boolean;
  // The catalog entry of a catalog row.
  entry: SttCatalogModel | null;
  // The installed record of an installed or catalog row, when installed.
  installed: InstalledSttModel | null;
}

// Last component of a path after trailing separators are removed.
export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return cut < 0 ? trimmed : trimmed.slice(cut + 1);
}

export function customId(path: string): string {
  return `custom-${baseName(path)}`;
}

export function activePathOf(modelPath: { kind: string; path?: string } | null | undefined): string {
  return modelPath && modelPath.kind === 'configured' && typeof modelPath.path === 'string' ? modelPath.path : '';
}

// The custom paths the picker lists: the settings' list followed by the active path, without
// blanks, without folders of installed catalog models and with one path per base name (the
// first wins). "Use" of a custom folder stores the same list.
export function customPathList(customPaths: readonly string[], activePath: string, lists: SpeechModelLists): string[] {
  const catalogIds = new Set(lists.catalog.map((e) => e.id));
  const catalogPaths = new Set(lists.installed.filter((m) => catalogIds.has(m.id)).map((m) => m.path));
  const seen = new Set<string>();
  const out: string[] = [];
  for (const path of [...customPaths, activePath]) {
    if (!path || !path.trim() || catalogPaths.has(path)) continue;
    const name = baseName(path);
    if (seen.has(name)) continue;
    seen.add(name);
    out.push(path);
  }
  return out;
}

// Custom rows and installed non-catalog rows sorted by name in the locale's collation, then one
// row per catalog entry in catalog order.
export function buildRows(lists: SpeechModelLists, customPaths: readonly string[], activePath: string, locale: string): ModelRow[] {
  const catalogIds = new Set(lists.catalog.map((e) => e.id));
  const custom: ModelRow[] = customPathList(customPaths, activePath, lists).map((path) => ({
    id: customId(path),
    kind: 'custom',
    name: baseName(path),
    path,
    forgettable: true,
    entry: null,
    installed: null,
  }));
  const customNames = new Set(custom.map((r) => r.name));
  const others: ModelRow[] = lists.installed
    .filter((m) => !catalogIds.has(m.id) && !customNames.has(m.id))
    .map((m) => ({ id: m.id, kind: 'installed', name: m.id, path: m.path, forgettable: false, entry: null, installed: m }));
  const collator = new Intl.Collator(locale);
  const local = [...custom, ...others].sort((a, b) => collator.compare(a.name, b.name));
  const catalog: ModelRow[] = lists.catalog.map((entry) => {
    const installed = lists.installed.find((m) => m.id === entry.id) ?? null;
    return { id: entry.id, kind: 'catalog', name: entry.name || entry.id, path: installed?.path ?? '', forgettable: false, entry, installed };
  });
  return [...local, ...catalog];
}

export function updateAvailable(entry: SttCatalogModel, installed: InstalledSttModel | null): boolean {
  if (!installed || !entry.sha256) return false;
  if (!installed.installedSha256) return entry.artifactRevision > 1;
  return installed.installedSha256.toLowerCase() !== entry.sha256.toLowerCase();
}

export const LANGUAGE_CATEGORIES: { id: string; codes: Set<string> }[] = ([
  ['russian', 'ru'],
  ['central_asian', 'az kk ky tg tk ug uz'],
  ['east_asian', 'ii ja ko mn za zh'],
  [
    'european',
    'be bg br bs ca ce co cs cy da de el en es et eu fi fo fr fy ga gd gl hr hu hy is it ka lb li lt lv mk mt nb nn no oc os pl pt rm ro se sk sl sr sv uk wa yi',
  ],
  ['south_asian', 'as bh bn bo dv gu hi kn ks ml mr ne or pa sd si ta te ur'],
  ['southeast_asian', 'id jv km lo ms my su th tl vi'],
  ['middle_east', 'ar fa he ku ps tr'],
  ['african', 'ak am bm ee ff ha hz ig kg ki kj kr lg ln lu mg nd ng nr ny om rw sg sn so ss st sw tn ts tw ve wo xh yo zu'],
  ['pacific', 'bi ch fj ho mh mi na sm to ty'],
  ['americas', 'ay cr gn ik iu kl nv oj qu'],
] as [string, string][]).map(([id, codes]) => ({ id: id as string, codes: new Set((codes as string).split(' ')) }));

export type LanguageCategory = string;

// Every category that holds one of the model's languages, in the table's order.
export function categoriesOf(entry: SttCatalogModel): LanguageCategory[] {
  const languages = entry.languages.map((code) => code.toLowerCase());
  return LANGUAGE_CATEGORIES.filter((c) => languages.some((code) => c.codes.has(code))).map((c) => c.id);
}

// The filter bar's categories: those some catalog model belongs to, in the table's order.
export function presentCategories(catalog: readonly SttCatalogModel[]): LanguageCategory[] {
  const present = new Set(catalog.flatMap(categoriesOf));
  return LANGUAGE_CATEGORIES.map((c) => c.id).filter((id) => present.has(id));
}

// A category filter hides the catalog rows of other categories; local rows always stay.
export function filterRows(rows: readonly ModelRow[], category: LanguageCategory | null): ModelRow[] {
  if (!category) return [...rows];
  return rows.filter((r) => r.kind !== 'catalog' || (r.entry !== null && categoriesOf(r.entry).includes(category)));
}

// 1024 MiB and more as GiB with one decimal, else whole MiB.
export function formatSize(sizeMb: number | null): string {
  if (sizeMb === null || !Number.isFinite(sizeMb) || sizeMb < 0) return '';
  if (sizeMb >= 1024) return `${(sizeMb / 1024).toFixed(1)} GiB`;
  return `${Math.round(sizeMb)} MiB`;
}

// Quantisation and size joined by " · ".
export function sizeLabel(entry: SttCatalogModel | null): string {
  if (!entry) return '';
  return [entry.quantization, formatSize(entry.sizeMb)].filter((part) => part !== '').join(' · ');
}

export interface DownloadProgress {
  modelId: string;
  bytesDownloaded: number;
  totalBytes: number;
  progress: number;
  phase: 'downloading' | 'verifying';
}

// What the picker knows of the running download and activation.
export interface PickerActivity {
  activePath: string;
  downloadingId: string | null;
  progress: DownloadProgress | null;
  stopping: boolean;
  activatingId: string | null;
}

export function isActiveRow(row: ModelRow, activePath: string): boolean {
  return activePath !== '' && row.path === activePath;
}

export interface RowChip {
  // Translation key with its values, or a literal text when `key` is null.
  key: string | null;
  values: Record<string, unknown>;
  text: string;
  // The spoken status: a translation key with its values.
  statusKey: string;
  statusValues: Record<string, unknown>;
  // Percent the chip fills to while downloading, else null.
  fill: number | null;
}

function literal(text: string, statusKey: string, statusValues: Record<string, unknown> = {}, fill: number | null = null): RowChip {
  return { key: null, values: {}, text, statusKey, statusValues, fill };
}

function keyed(key: string, values: Record<string, unknown> = {}): RowChip {
  return { key, values, text: '', statusKey: key, statusValues: values, fill: null };
}

// The row's status chip, first match wins. `closed` is the closed picker's form of the downloading
// chip (percent without the size).
export function rowChip(row: ModelRow, activity: PickerActivity, closed = false): RowChip {
  const active = isActiveRow(row, activity.activePath);
  if (row.kind !== 'catalog') {
    const label = 'settings.audio.model_picker.custom_model_label';
    if (row.kind === 'installed' && activity.activatingId === row.id && !active) return keyed('settings.audio.model_picker.activating');
    return {
      key: row.kind === 'custom' ? label : null,
      values: {},
      text: row.kind === 'custom' ? '' : '',
      statusKey: active ? 'settings.audio.model_picker.using' : 'settings.audio.model_picker.status_downloaded',
      statusValues: {},
      fill: null,
    };
  }
  const size = sizeLabel(row.entry);
  if (activity.downloadingId === row.id) {
    const progress = activity.progress && activity.progress.modelId === row.id ? activity.progress : null;
    if (!progress) return keyed('common.download_status_pending');
    const percent = Math.round(progress.progress);
    if (progress.phase === 'verifying') return keyed('settings.audio.model_picker.verifying_progress', { percent });
    const text = closed || !size ? `${percent}%` : `${percent}% · ${size}`;
    return literal(text, 'settings.audio.model_picker.status_downloading', { progress: percent }, Math.max(0, Math.min(100, progress.progress)));
  }
  if (activity.activatingId === row.id && !active) return keyed('settings.audio.model_picker.activating');
  if (active) return literal(size, 'settings.audio.model_picker.using');
  if (!row.installed) return literal(size ? `↓ ${size}` : '↓', 'settings.audio.model_picker.status_not_downloaded');
  const update = row.entry !== null && updateAvailable(row.entry, row.installed);
  return literal(size, update ? 'settings.audio.model_picker.status_update_available' : 'settings.audio.model_picker.status_downloaded');
}

export type RowAction = 'stop' | 'update' | 'forget' | null;

// The row's own action button.
export function rowAction(row: ModelRow, activity: PickerActivity): RowAction {
  if (activity.downloadingId === row.id) return 'stop';
  const active = isActiveRow(row, activity.activePath);
  if (row.kind === 'catalog' && row.installed && row.entry && updateAvailable(row.entry, row.installed) && activity.activatingId !== row.id) return 'update';
  if (row.kind === 'custom' && row.forgettable && !active) return 'forget';
  return null;
}

export type ChoiceOutcome = 'activate' | 'download' | 'none';

// What choosing a row does: a download for a catalog model that is not installed, an activation
// for any other row unless it is already active and nothing is being activated.
export function choiceOutcome(row: ModelRow, activity: PickerActivity): ChoiceOutcome {
  if (row.kind === 'catalog') {
    if (activity.downloadingId === row.id) return 'none';
    if (!row.installed) return 'download';
  }
  if (isActiveRow(row, activity.activePath) && activity.activatingId === null) return 'none';
  return 'activate';
}

// The catalog entry the picker points at when nothing is active: kept while it is a catalog id,
// else the active model's entry (by installed path, then by the active path's base name), else
// the first entry.
export function selectedCatalogId(current: string | null, lists: SpeechModelLists, activePath: string): string | null {
  const catalog = lists.catalog;
  if (catalog.length === 0) return current;
  if (current !== null && catalog.some((e) => e.id === current)) return current;
  const installed = activePath ? lists.installed.find((m) => m.path === activePath) : undefined;
  if (installed && catalog.some((e) => e.id === installed.id)) return installed.id;
  const byName = activePath ? catalog.find((e) => e.id === baseName(activePath)) : undefined;
  return byName?.id ?? catalog[0]?.id ?? null;
}

// The row the closed picker shows: the running download's, else the active one, else the
// selected catalog entry's, else the first row.
export function shownRow(rows: readonly ModelRow[], activity: PickerActivity, selectedId: string | null): ModelRow | null {
  return (
    (activity.downloadingId !== null ? rows.find((r) => r.id === activity.downloadingId && r.kind === 'catalog') : undefined) ??
    rows.find((r) => isActiveRow(r, activity.activePath)) ??
    (selectedId !== null ? rows.find((r) => r.id === selectedId && r.kind === 'catalog') : undefined) ??
    rows[0] ??
    null
  );
}

// The row a form that activates on select starts on: the active row, else the only installed
// row when nothing else is installed (the packed model on a fresh install), else none.
export function preselectedRow(rows: readonly ModelRow[], activePath: string): ModelRow | null {
  const active = rows.find((r) => isActiveRow(r, activePath));
  if (active) return active;
  const usable = rows.filter((r) => r.path !== '');
  return usable.length === 1 ? usable[0] ?? null : null;
}

export function capabilityOf(lists: SpeechModelLists, modelId: string, capability: string): CapabilityState {
  return lists.capabilities[modelId]?.[capability] ?? 'unverified';
}

// The capability map keeps custom folders under their base name, every other model under its id.
export function capabilityKey(row: ModelRow): string {
  return row.kind === 'custom' ? row.name : row.id;
}
