// The entry view's data: the entry with its ephemeral rows and running jobs, re-read on every
// "history-changed" for it; the speech-model lists; and the audio clip of the chosen variant.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorCode } from '../../../../lib/errors';
import { asObject, isText } from '../../../../lib/json';
import { get_stt_downloaded_models_cmd, get_stt_model_capabilities_cmd, get_stt_models_cmd, history_audio, history_entry, history_release_ephemeral } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { useAppEvent } from '../../../../shell/events';
import { sttModelCache } from '../../../../shell/prewarm';
import type { ModelNames } from './marks';
import { readEntryAnswer, type EntryAnswer } from './model';
import { lengthSeconds, pcmOf, waveform } from './wav';

export function useEntry(entryId: string, onGone: () => void) {
  const [answer, setAnswer] = useState<EntryAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const gone = useRef(false);
  const request = useRef(0);
  const goneHandler = useRef(onGone);
  goneHandler.current = onGone;

  const read = useCallback(() => {
    if (gone.current) return;
    const id = ++request.current;
    history_entry(entryId).then(
      (v) => {
        if (id !== request.current || gone.current) return;
        setAnswer(readEntryAnswer(v));
        setError(null);
      },
      (e: unknown) => {
        if (id !== request.current || gone.current) return;
        const text = errorText(e);
        if (errorCode(text) === 'history.not_found') {
          gone.current = true;
          goneHandler.current();
          return;
        }
        setError(text);
      },
    );
  }, [entryId]);

  useEffect(() => {
    read();
    return () => {
      request.current += 1;
      history_release_ephemeral(entryId).catch(() => {});
    };
  }, [entryId, read]);

  useAppEvent('history-changed', (payload: unknown) => {
    const named = asObject(payload).entryId;
    if (!isText(named) || named === entryId) read();
  });

  return { answer, error, retry: read };
}

export interface ModelLists {
  names: ModelNames;
  catalog: { id: string; name: string; languages: string[] }[];
  installed: Set<string>;
  capabilities: Record<string, Record<string, unknown>>;
}

function listsOf(available: unknown, downloaded: unknown, capabilities: unknown): ModelLists {
  const catalog = (Array.isArray(available) ? available : []).map(asObject).filter((m) => isText(m.id)).map((m) => ({ id: m.id as string, name: isText(m.name) ? m.name : (m.id as string), languages: Array.isArray(m.languages) ? m.languages.filter(isText) : [] }));
  const installed = new Set((Array.isArray(downloaded) ? downloaded : []).map(asObject).map((m) => m.id).filter(isText));
  return { names: Object.fromEntries(catalog.map((m) => [m.id, m.name])), catalog, installed, capabilities: asObject(capabilities) as Record<string, Record<string, unknown>> };
}

// The speech models: the catalog, the downloaded ones and the user's own files, which count as
// installed by their ids.
export function useModelLists(customIds: readonly string[]) {
  const cached = sttModelCache();
  const custom = customIds.join('\u0000');
  const withCustom = (lists: ModelLists): ModelLists => ({ ...lists, installed: new Set([...lists.installed, ...customIds]) });
  const [lists, setLists] = useState<ModelLists>(() => withCustom(listsOf(cached?.available, cached?.downloaded, cached?.capabilities)));
  const reload = useCallback(() => {
    Promise.all([get_stt_models_cmd(), get_stt_downloaded_models_cmd(), get_stt_model_capabilities_cmd()]).then(
      ([a, d, c]) => setLists(withCustom(listsOf(a, d, c))),
      () => {},
    );
  }, [custom]);
  useEffect(reload, [reload]);
  return { lists, reload };
}

export type Clip = { state: 'loading' } | { state: 'ready'; samples: Float32Array; bars: number[]; length: number } | { state: 'error'; error: string };

// The clip of one variant, played from its samples in memory.
export function useClip(entryId: string, variant: string, readable: boolean): Clip | null {
  const [clip, setClip] = useState<Clip | null>(null);
  useEffect(() => {
    if (!readable) {
      setClip(null);
      return;
    }
    let live = true;
    setClip({ state: 'loading' });
    history_audio({ entryId, variant }).then(
      (bytes) => {
        if (!live) return;
        if (!(bytes instanceof ArrayBuffer)) {
          setClip({ state: 'error', error: 'history.audio_format' });
          return;
        }
        setClip({ state: 'ready', samples: pcmOf(bytes), bars: waveform(bytes), length: lengthSeconds(bytes) });
      },
      (e: unknown) => live && setClip({ state: 'error', error: errorText(e) }),
    );
    return () => {
      live = false;
    };
  }, [entryId, variant, readable]);
  return clip;
}
