// The local engine's model rows: the language-model catalog (recommended first, its order kept
// otherwise), then installed models the catalog lacks; with each row's download, update and
// choice state, and what the closed picker shows.

export interface DownloadState {
  progress: number;
  bytesDownloaded: number;
  totalBytes: number;
  phase: 'downloading' | 'verifying';
  stopping: boolean;
}

export interface EngineRow {
  id: string;
  name: string;
  description: string;
  sizeMb: number | null;
  contextLength: number | null;
  minRamGb: number | null;
  recommended: boolean;
  // Installed by hand: not in the catalog.
  localOnly: boolean;
  installed: boolean;
  updateAvailable: boolean;
  selected: boolean;
  download: DownloadState | null;
}

type Json = Record<string, unknown>;
const text = (v: unknown) => (typeof v === 'string' ? v : '');
const numberOr = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// Rows of `get_active_downloads_cmd` for language models, by model id.
export function readDownloads(rows: unknown): Record<string, DownloadState> {
  const out: Record<string, DownloadState> = {};
  if (!Array.isArray(rows)) return out;
  for (const row of rows as Json[]) {
    if (row?.kind !== 'llm' || typeof row.modelId !== 'string') continue;
    const p = (row.progress ?? {}) as Json;
    out[row.modelId] = { progress: Number(p.progress) || 0, bytesDownloaded: Number(p.bytes_downloaded) || 0, totalBytes: Number(p.total_bytes) || 0, phase: p.phase === 'verifying' ? 'verifying' : 'downloading', stopping: false };
  }
  return out;
}

export function engineRows(catalog: unknown[], installed: unknown[], downloads: Record<string, DownloadState>, selected: string): EngineRow[] {
  const present = new Map<string, Json>();
  for (const m of installed as Json[]) if (typeof m?.id === 'string') present.set(m.id, m);
  const listed = (catalog as Json[]).filter((m) => typeof m?.id === 'string');
  const ordered = [...listed.filter((m) => m.recommended === true), ...listed.filter((m) => m.recommended !== true)];
  const rows: EngineRow[] = ordered.map((m) => {
    const id = m.id as string;
    const have = present.get(id);
    const installedSha = text(have?.installedSha256);
    const sha = text(m.sha256);
    return {
      id,
      name: text(m.name) || id,
      description: text(m.description),
      sizeMb: numberOr(m.size_mb),
      contextLength: numberOr(m.context_length),
      minRamGb: numberOr(m.min_ram_gb),
      recommended: m.recommended === true,
      localOnly: false,
      installed: have !== undefined,
      updateAvailable: have !== undefined && installedSha !== '' && sha !== '' && installedSha.toLowerCase() !== sha.toLowerCase(),
      selected: id === selected,
      download: downloads[id] ?? null,
    };
  });
  const inCatalog = new Set(rows.map((r) => r.id));
  for (const [id, m] of present) {
    if (inCatalog.has(id)) continue;
    const bytes = numberOr(m.sizeBytes);
    rows.push({ id, name: id, description: '', sizeMb: bytes === null ? null : Math.round(bytes / (1024 * 1024)), contextLength: null, minRamGb: null, recommended: false, localOnly: true, installed: true, updateAvailable: false, selected: id === selected, download: downloads[id] ?? null });
  }
  return rows;
}

export type RowChip = 'verifying' | 'downloading' | 'using' | 'update' | 'downloaded' | 'notDownloaded';

export function rowChip(row: EngineRow): RowChip {
  if (row.download) return row.download.phase === 'verifying' ? 'verifying' : 'downloading';
  if (row.installed && row.updateAvailable) return 'update';
  if (row.installed && row.selected) return 'using';
  if (row.installed) return 'downloaded';
  return 'notDownloaded';
}

// What the closed picker names: the selected model when installed (with a model being downloaded
// beside it), else the one being downloaded, else the selected id; null for "no model".
export function closedPicker(rows: EngineRow[], selected: string): { main: string | null; downloading: string | null } {
  const chosen = rows.find((r) => r.id === selected);
  const loading = rows.find((r) => r.download !== null);
  if (chosen?.installed) return { main: chosen.name, downloading: loading && loading.id !== chosen.id ? loading.name : null };
  if (loading) return { main: loading.name, downloading: null };
  if (selected) return { main: chosen?.name ?? selected, downloading: null };
  return { main: null, downloading: null };
}
