import type { SttModelSummary } from './types';
import { get_stt_downloaded_models_cmd, get_stt_model_capabilities_cmd, get_stt_models_cmd } from './commands';
import { errorText } from './errorText';
import { logger } from './logger';

export interface SttModelCache {
  available: SttModelSummary[];
  downloaded: unknown[];
  capabilities: Record<string, Record<string, unknown>>;
}

let cache: SttModelCache | null = null;

export function sttModelCache(): SttModelCache | null {
  return cache;
}

export function setSttModelCache(next: SttModelCache | null): void {
  cache = next;
}

// Loads the three speech-model lists once at start, so the settings screens open with data.
export async function prewarmSttModels(): Promise<void> {
  try {
    const [available, downloaded, capabilities] = await Promise.all([
      get_stt_models_cmd(),
      get_stt_downloaded_models_cmd(),
      get_stt_model_capabilities_cmd(),
    ]);
    const list = Array.isArray(available) ? [...available] : [];
    // Recommended first; the sort is stable, so the catalog's order holds within each group.
    list.sort((a, b) => Number(b?.recommended === true) - Number(a?.recommended === true));
    cache = { available: list, downloaded: Array.isArray(downloaded) ? downloaded : [], capabilities: capabilities ?? {} };
  } catch (e) {
    logger.warn(`[models] failed to prewarm STT models: ${errorText(e)}`);
  }
}
