// Playing the check's clip: one player at a time, the captured clip or the engine's enhanced
// one, each decoded from Base64 into a WAV blob whose address lives until the next clip plays or
// the report closes.
import { useCallback, useEffect, useRef, useState } from 'react';
import { enhance_mic_check_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { logger } from '../../../../shell/logger';
import type { MicPreview } from './micCheck';

export type PreviewVariant = 'processed' | 'engine';

export function wavBlob(base64: string): Blob {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type: 'audio/wav' });
}

export interface PreviewPlayer {
  playing: PreviewVariant | null;
  enhancing: boolean;
  failed: boolean;
  toggle: (variant: PreviewVariant) => void;
}

export function usePreview(preview: MicPreview | null, previewId: number): PreviewPlayer {
  const [playing, setPlaying] = useState<PreviewVariant | null>(null);
  const [enhancing, setEnhancing] = useState(false);
  const [failed, setFailed] = useState(false);
  const audio = useRef<HTMLAudioElement | null>(null);
  const url = useRef<string | null>(null);
  const enhanced = useRef<{ id: number; wav: string } | null>(null);
  const request = useRef(0);

  const release = useCallback(() => {
    const player = audio.current;
    audio.current = null;
    if (player) {
      player.onended = null;
      player.onerror = null;
      player.pause();
    }
    if (url.current) URL.revokeObjectURL(url.current);
    url.current = null;
    setPlaying(null);
  }, []);

  // A new preview (or none: the report closed) ends what plays and voids the enhanced clip.
  useEffect(() => {
    request.current += 1;
    setFailed(false);
    setEnhancing(false);
    return release;
  }, [preview, previewId, release]);

  const play = useCallback(
    (variant: PreviewVariant, wav: string) => {
      release();
      setFailed(false);
      const address = URL.createObjectURL(wavBlob(wav));
      url.current = address;
      const player = new Audio(address);
      audio.current = player;
      const fail = (e: unknown) => {
        if (audio.current !== player) return;
        logger.warn(`[mic-check] preview playback failed: ${errorText(e)}`);
        release();
        setFailed(true);
      };
      player.onended = () => {
        if (audio.current === player) release();
      };
      player.onerror = () => fail(player.error?.message || `media error ${player.error?.code ?? ''}`.trim());
      setPlaying(variant);
      const started = player.play();
      if (started && typeof started.catch === 'function') started.catch(fail);
    },
    [release],
  );

  const toggle = useCallback(
    (variant: PreviewVariant) => {
      if (playing === variant) {
        release();
        return;
      }
      if (!preview?.wav) return;
      if (variant === 'processed') {
        request.current += 1;
        play(variant, preview.wav);
        return;
      }
      if (enhanced.current?.id === previewId) {
        play(variant, enhanced.current.wav);
        return;
      }
      const id = ++request.current;
      setEnhancing(true);
      enhance_mic_check_cmd().then(
        (wav) => {
          if (id !== request.current) return;
          setEnhancing(false);
          enhanced.current = { id: previewId, wav };
          play(variant, wav);
        },
        (e: unknown) => {
          if (id !== request.current) return;
          setEnhancing(false);
          logger.warn(`[mic-check] enhance failed: ${errorText(e)}`);
        },
      );
    },
    [playing, preview, previewId, play, release],
  );

  return { playing, enhancing, failed, toggle };
}
