import { describe, expect, it } from 'vitest';
import { normaliseCatalog } from './lists';
import {
  buildRows,
  categoriesOf,
  choiceOutcome,
  customPathList,
  filterRows,
  formatSize,
  preselectedRow,
  presentCategories,
  rowAction,
  rowChip,
  selectedCatalogId,
  shownRow,
  updateAvailable,
  type PickerActivity,
  type SpeechModelLists,
  type SttCatalogModel,
} from './rows';

const entry = (id: string, extra: Record<string, unknown> = {}): SttCatalogModel => normaliseCatalog([{ id, name: id.toUpperCase(), ...extra }])[0]!;
const lists = (catalog: SttCatalogModel[], installed: { id: string; path: string; installedSha256?: string | null }[] = []): SpeechModelLists => ({
  catalog,
  installed: installed.map((m) => ({ installedSha256: null, ...m })),
  capabilities: {},
});
const idle: PickerActivity = { activePath: '', downloadingId: null, progress: null, stopping: false, activatingId: null };

describe('picker rows', () => {
  const catalog = [entry('zeta'), entry('alpha')];
  it.each([
    ['catalog only, in catalog order', lists(catalog), [], '', ['zeta', 'alpha']],
    ['custom rows by collation before the catalog', lists(catalog), ['/m/Ёлка', '/m/ель', '/m/Ящик'], '', ['custom-Ёлка', 'custom-ель', 'custom-Ящик', 'zeta', 'alpha']],
    [
      'installed non-catalog rows sorted with the custom ones',
      lists(catalog, [{ id: 'mid', path: '/d/stt/mid' }, { id: 'zeta', path: '/d/stt/zeta' }]),
      ['/m/b-model'],
      '',
      ['custom-b-model', 'mid', 'zeta', 'alpha'],
    ],
    ['the active custom path is listed though missing from the list', lists(catalog), ['/m/one'], '/m/two/', ['custom-one', 'custom-two', 'zeta', 'alpha']],
    ['one row per base name, the first wins; blanks dropped', lists(catalog), ['/a/same', ' ', '/b/same', ''], '', ['custom-same', 'zeta', 'alpha']],
    ['an installed catalog folder is no custom row', lists(catalog, [{ id: 'zeta', path: '/d/stt/zeta' }]), ['/d/stt/zeta'], '/d/stt/zeta', ['zeta', 'alpha']],
    ['an installed model named like a custom row is not listed twice', lists([], [{ id: 'same', path: '/d/stt/same' }]), ['/x/same'], '', ['custom-same']],
  ])('%s', (_name, l, custom, active, ids) => {
    expect(buildRows(l, custom, active, 'ru').map((r) => r.id)).toEqual(ids);
  });

  it('keeps the first custom path of a base name and the active path last', () => {
    expect(customPathList(['/a/x', '/b/x', '/c/y'], '/d/z', lists([]))).toEqual(['/a/x', '/c/y', '/d/z']);
  });

  it('puts recommended catalog entries first, keeping the order of the rest', () => {
    const ordered = normaliseCatalog([{ id: 'a' }, { id: 'b', recommended: true }, { id: 'c' }, { id: 'd', recommended: true }, { bad: 1 }]);
    expect(ordered.map((e) => e.id)).toEqual(['b', 'd', 'a', 'c']);
  });
});

describe('update available', () => {
  const A = 'a'.repeat(64);
  const B = 'b'.repeat(64);
  it.each([
    ['same digest', { sha256: A }, A, false],
    ['digest differs', { sha256: A }, B, true],
    ['digest differs only in case', { sha256: A }, A.toUpperCase(), false],
    ['no catalog digest', {}, B, false],
    ['no receipt, revision 1', { sha256: A }, null, false],
    ['no receipt, no revision', { sha256: A, artifact_revision: undefined }, null, false],
    ['no receipt, revision 2', { sha256: A, artifact_revision: 2 }, null, true],
  ])('%s', (_name, extra, installed, expected) => {
    expect(updateAvailable(entry('m', extra), { id: 'm', path: '/p', installedSha256: installed })).toBe(expected);
  });
  it('is never offered for a model that is not installed', () => {
    expect(updateAvailable(entry('m', { sha256: A, artifact_revision: 3 }), null)).toBe(false);
  });
});

describe('language categories', () => {
  it.each([
    [['ru'], ['russian']],
    [['kk'], ['central_asian']],
    [['ja', 'zh'], ['east_asian']],
    [['en', 'de'], ['european']],
    [['hi'], ['south_asian']],
    [['vi'], ['southeast_asian']],
    [['ar'], ['middle_east']],
    [['sw'], ['african']],
    [['mi'], ['pacific']],
    [['qu'], ['americas']],
    [['ru', 'en', 'ar', 'RU'], ['russian', 'european', 'middle_east']],
    [['xx'], []],
    [[], []],
  ])('%j belongs to %j', (languages, categories) => {
    expect(categoriesOf(entry('m', { languages }))).toEqual(categories);
  });

  it('offers the categories present, in the table order, and filters catalog rows only', () => {
    const l = lists([entry('en', { languages: ['en'] }), entry('multi', { languages: ['ar', 'ru'] }), entry('none')]);
    expect(presentCategories(l.catalog)).toEqual(['russian', 'european', 'middle_east']);
    const rows = buildRows(l, ['/m/mine'], '', 'en');
    expect(filterRows(rows, 'russian').map((r) => r.id)).toEqual(['custom-mine', 'multi']);
    expect(filterRows(rows, 'european').map((r) => r.id)).toEqual(['custom-mine', 'en']);
    expect(filterRows(rows, null).map((r) => r.id)).toEqual(['custom-mine', 'en', 'multi', 'none']);
  });
});

describe('sizes', () => {
  it.each([
    [null, ''],
    [0, '0 MiB'],
    [487.4, '487 MiB'],
    [1023.6, '1024 MiB'],
    [1024, '1.0 GiB'],
    [1600, '1.6 GiB'],
    [10240, '10.0 GiB'],
  ])('%s MiB reads %j', (size, text) => {
    expect(formatSize(size)).toBe(text);
  });
});

describe('chips, actions and choices', () => {
  const A = 'a'.repeat(64);
  const l = lists(
    [entry('fresh', { size_mb: 2048, quantization: 'q8' }), entry('old', { size_mb: 300, sha256: A, quantization: 'q5' }), entry('away', { size_mb: 100 })],
    [
      { id: 'fresh', path: '/d/fresh' },
      { id: 'old', path: '/d/old', installedSha256: 'b'.repeat(64) },
    ],
  );
  const rows = buildRows(l, ['/c/mine'], '/d/fresh', 'en');
  const row = (id: string) => rows.find((r) => r.id === id)!;
  const active: PickerActivity = { ...idle, activePath: '/d/fresh' };
  const progress = (p: number, phase: 'downloading' | 'verifying' = 'downloading') => ({ modelId: 'away', bytesDownloaded: 1, totalBytes: 2, progress: p, phase });

  it.each([
    ['active', 'fresh', active, false, { text: 'q8 · 2.0 GiB', statusKey: 'settings.audio.model_picker.using' }],
    ['installed with an update', 'old', active, false, { text: 'q5 · 300 MiB', statusKey: 'settings.audio.model_picker.status_update_available' }],
    ['not installed', 'away', active, false, { text: '↓ 100 MiB', statusKey: 'settings.audio.model_picker.status_not_downloaded' }],
    ['downloading, no progress yet', 'away', { ...active, downloadingId: 'away' }, false, { key: 'common.download_status_pending' }],
    ['downloading', 'away', { ...active, downloadingId: 'away', progress: progress(42.6) }, false, { text: '43% · 100 MiB', fill: 42.6, statusValues: { progress: 43 } }],
    ['downloading, closed picker', 'away', { ...active, downloadingId: 'away', progress: progress(42.6) }, true, { text: '43%' }],
    ['verifying', 'away', { ...active, downloadingId: 'away', progress: progress(99.5, 'verifying') }, false, { key: 'settings.audio.model_picker.verifying_progress', values: { percent: 100 } }],
    ['being activated', 'old', { ...active, activatingId: 'old' }, false, { key: 'settings.audio.model_picker.activating' }],
    ['custom', 'custom-mine', active, false, { key: 'settings.audio.model_picker.custom_model_label', statusKey: 'settings.audio.model_picker.status_downloaded' }],
  ])('%s', (_name, id, activity, closed, expected) => {
    expect(rowChip(row(id), activity, closed)).toMatchObject(expected);
  });

  it.each([
    ['downloading row stops', 'away', { ...active, downloadingId: 'away' }, 'stop'],
    ['installed with an update', 'old', active, 'update'],
    ['no update while being activated', 'old', { ...active, activatingId: 'old' }, null],
    ['inactive custom row forgets', 'custom-mine', active, 'forget'],
    ['active custom row cannot be forgotten', 'custom-mine', { ...active, activePath: '/c/mine' }, null],
    ['active catalog row', 'fresh', active, null],
  ])('action: %s', (_name, id, activity, expected) => {
    expect(rowAction(row(id), activity)).toBe(expected);
  });

  it.each([
    ['not installed downloads', 'away', active, 'download'],
    ['downloading does nothing', 'away', { ...active, downloadingId: 'away' }, 'none'],
    ['installed activates', 'old', active, 'activate'],
    ['active does nothing', 'fresh', active, 'none'],
    ['active activates again while another activation runs', 'fresh', { ...active, activatingId: 'old' }, 'activate'],
    ['custom activates', 'custom-mine', active, 'activate'],
  ])('choice: %s', (_name, id, activity, expected) => {
    expect(choiceOutcome(row(id), activity)).toBe(expected);
  });

  it('shows the running download, else the active row, else the selected entry, else the first', () => {
    expect(shownRow(rows, { ...active, downloadingId: 'away' }, 'old')?.id).toBe('away');
    expect(shownRow(rows, active, 'old')?.id).toBe('fresh');
    expect(shownRow(rows, idle, 'old')?.id).toBe('old');
    expect(shownRow(rows, idle, null)?.id).toBe('custom-mine');
    expect(shownRow([], idle, null)).toBeNull();
  });

  it('selects the active model entry, by installed path then base name, else the first', () => {
    expect(selectedCatalogId(null, l, '/d/old')).toBe('old');
    expect(selectedCatalogId(null, l, '/elsewhere/away/')).toBe('away');
    expect(selectedCatalogId('gone', l, '')).toBe('fresh');
    expect(selectedCatalogId('away', l, '/d/old')).toBe('away');
    expect(selectedCatalogId('kept', lists([]), '')).toBe('kept');
  });

  it('preselects the only installed model of a fresh install', () => {
    const packed = lists([], [{ id: 'pocketsphinx-en-us', path: '/r/models/stt/pocketsphinx-en-us' }]);
    expect(preselectedRow(buildRows(packed, [], '', 'en'), '')?.id).toBe('pocketsphinx-en-us');
    expect(preselectedRow(rows, '')).toBeNull();
    expect(preselectedRow(rows, '/d/old')?.id).toBe('old');
  });
});
