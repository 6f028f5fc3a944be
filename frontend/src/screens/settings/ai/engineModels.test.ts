import { describe, expect, it } from 'vitest';
import { closedPicker, engineRows, readDownloads, rowChip, type DownloadState } from './engineModels';

const catalog = [
  { id: 'small', name: 'Small', sha256: 'aa', recommended: false, context_length: 8192, min_ram_gb: 4, size_mb: 900 },
  { id: 'big', name: 'Big', sha256: 'bb', recommended: true, context_length: 32768, min_ram_gb: 16, size_mb: 4000 },
  { id: 'mid', name: 'Mid', sha256: 'cc', recommended: false },
];
const installed = [
  { id: 'small', installedSha256: 'AA', sizeBytes: 1 },
  { id: 'mid', installedSha256: 'old', sizeBytes: 2 },
  { id: 'own', sizeBytes: 3 * 1024 * 1024 },
];

describe('local engine model rows', () => {
  it('lists recommended first, keeps the catalog order, then models the catalog lacks', () => {
    const rows = engineRows(catalog, installed, {}, 'small');
    expect(rows.map((r) => [r.id, r.localOnly, r.installed, r.updateAvailable, r.selected])).toEqual([
      ['big', false, false, false, false],
      ['small', false, true, false, true],
      ['mid', false, true, true, false],
      ['own', true, true, false, false],
    ]);
    expect(rows[3]!.sizeMb).toBe(3);
  });

  it.each([
    ['big', { phase: 'downloading' }, 'downloading'],
    ['big', { phase: 'verifying' }, 'verifying'],
    ['small', null, 'using'],
    ['mid', null, 'update'],
    ['own', null, 'downloaded'],
    ['big', null, 'notDownloaded'],
  ] as const)('%s with download %j shows %s', (id, download, chip) => {
    const downloads: Record<string, DownloadState> = download ? { [id]: { progress: 10, bytesDownloaded: 1, totalBytes: 10, phase: download.phase, stopping: false } } : {};
    const row = engineRows(catalog, installed, downloads, 'small').find((r) => r.id === id)!;
    expect(rowChip(row)).toBe(chip);
  });

  it.each([
    ['small', null, { main: 'Small', downloading: null }],
    ['small', 'big', { main: 'Small', downloading: 'Big' }],
    ['big', 'big', { main: 'Big', downloading: null }],
    ['gone', null, { main: 'gone', downloading: null }],
    ['', null, { main: null, downloading: null }],
  ])('the closed picker with %j selected and %j downloading', (selected, loading, shown) => {
    const downloads = loading ? { [loading]: { progress: 1, bytesDownloaded: 0, totalBytes: 0, phase: 'downloading' as const, stopping: false } } : {};
    expect(closedPicker(engineRows(catalog, installed, downloads, selected), selected)).toEqual(shown);
  });

  it('adopts only the running language-model downloads', () => {
    expect(readDownloads([
      { kind: 'llm', modelId: 'big', progress: { model_id: 'big', bytes_downloaded: 5, total_bytes: 10, progress: 50, phase: 'downloading' } },
      { kind: 'llm', modelId: 'mid', progress: null },
      { kind: 'stt', modelId: 'speech', progress: null },
    ])).toEqual({
      big: { progress: 50, bytesDownloaded: 5, totalBytes: 10, phase: 'downloading', stopping: false },
      mid: { progress: 0, bytesDownloaded: 0, totalBytes: 0, phase: 'downloading', stopping: false },
    });
  });
});
