// The entry's player: play and pause, the variant, and the waveform that is also the position
// slider.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorCode, localizeError } from '../../../../lib/errors';
import { Button } from '../../../../ui/controls';
import type { Clip } from './useEntry';
import { ClipPlayer } from './clipPlayer';
import { durationText } from '../format';
import { BARS, seekBy, seekTo } from './wav';

// How often the position is read while the clip plays.
const TICK_MS = 100;

export function Player({ clip, stored, missing, hasPolicy, variant, onVariant }: { clip: Clip | null; stored: boolean; missing: boolean; hasPolicy: boolean; variant: string; onVariant: (v: string) => void }) {
  const { t } = useTranslation();
  const [player, setPlayer] = useState<ClipPlayer | null>(null);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [playError, setPlayError] = useState<string | null>(null);
  const ready = clip?.state === 'ready' ? clip : null;
  const length = ready?.length ?? 0;

  // One player per clip; a clip given up (another variant, the entry closed) takes its sound
  // with it.
  useEffect(() => {
    setPlaying(false);
    setPosition(0);
    setPlayError(null);
    if (!ready) {
      setPlayer(null);
      return undefined;
    }
    const made = new ClipPlayer(ready.samples, () => {
      setPlaying(false);
      setPosition(made.length);
    });
    setPlayer(made);
    return () => made.close();
  }, [ready?.samples]);

  useEffect(() => {
    if (!playing || !player) return undefined;
    const timer = setInterval(() => setPosition(player.position()), TICK_MS);
    return () => clearInterval(timer);
  }, [playing, player]);

  let reason: string | null = null;
  if (!stored) reason = t('settings.history.entry.audio_not_stored');
  else if (missing) reason = t('settings.history.entry.audio_missing');
  else if (clip?.state === 'error' || playError) {
    const text = clip?.state === 'error' ? clip.error : playError!;
    const code = errorCode(text);
    reason =
      code === 'history.stage_unknown'
        ? t('settings.history.entry.audio_stage_unknown')
        : code === 'history.audio_missing'
          ? t('settings.history.entry.audio_missing')
          : t('settings.history.entry.audio_error', { reason: localizeError(text, t) });
  }
  const disabled = reason !== null || !ready;

  const toggle = () => {
    if (!player) return;
    if (player.playing) {
      player.pause();
      setPlaying(false);
      setPosition(player.position());
      return;
    }
    setPlaying(true);
    player.play().then(
      () => setPosition(player.position()),
      (e: unknown) => {
        setPlaying(false);
        setPlayError(e instanceof Error ? e.message : String(e));
      },
    );
  };
  const seek = (seconds: number) => {
    if (!player) return;
    player.seek(seconds);
    setPosition(player.position());
  };

  const bars = ready?.bars ?? new Array<number>(BARS).fill(0);
  const share = length > 0 ? position / length : 0;
  return (
    <div className={`kt-hist-player${disabled ? ' kt-hist-player-off' : ''}`} data-testid="history-player">
      <Button size="sm" className="kt-hist-play" disabled={disabled} onClick={toggle} data-testid="history-play" aria-label={t(playing ? 'settings.history.entry.pause' : 'settings.history.entry.play')}>
        {playing ? '❚❚' : '▶'}
      </Button>
      {hasPolicy && (
        <select className="kt-select" aria-label={t('settings.history.entry.section_audio')} value={variant} onChange={(e) => onVariant(e.target.value)} data-testid="history-variant">
          <option value="captured">{t('settings.history.entry.audio_captured')}</option>
          <option value="replay">{t('settings.history.entry.audio_replay')}</option>
        </select>
      )}
      <div
        className="kt-hist-wave"
        role="slider"
        tabIndex={disabled ? -1 : 0}
        aria-label={t('settings.history.entry.seek')}
        aria-valuemin={0}
        aria-valuemax={Math.round(length)}
        aria-valuenow={Math.round(position)}
        aria-disabled={disabled || undefined}
        data-testid="history-wave"
        onClick={(e) => {
          if (disabled) return;
          const box = e.currentTarget.getBoundingClientRect();
          seek(seekTo((e.clientX - box.left) / Math.max(1, box.width), length));
        }}
        onKeyDown={(e) => {
          if (disabled) return;
          if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
            e.preventDefault();
            seek(seekBy(player?.position() ?? position, length, e.key === 'ArrowRight' ? 1 : -1));
          }
        }}
      >
        {bars.map((value, i) => (
          <span key={i} className={`kt-hist-wave-bar${(i + 0.5) / BARS <= share ? ' kt-hist-wave-played' : ''}`} style={{ height: `${Math.max(4, value * 100)}%` }} />
        ))}
      </div>
      <span className="kt-hist-clock" data-testid="history-clock">
        {clip?.state === 'loading' ? t('settings.history.entry.audio_loading') : `${durationText(position * 1000)} / ${durationText(length * 1000)}`}
      </span>
      {reason && (
        <span className="kt-hist-player-reason" data-testid="history-player-reason">
          {reason}
        </span>
      )}
    </div>
  );
}
