// The microphone check block: what each state of the check shows. It only draws; the check
// itself is `checkRun`.
import { useTranslation } from 'react-i18next';
import { Button } from '../../../../ui/controls';
import type { CheckState } from './checkRun';
import { checkPhase, liveVerdict, recommendationTone, scalePosition, SPEECH_PHASE_MS, ZONE_HIGH_DBFS, ZONE_LOW_DBFS, type Tone } from './micCheck';
import type { PreviewPlayer, PreviewVariant } from './usePreview';

const pct = (level: number) => `${(scalePosition(level) * 100).toFixed(2)}%`;

function Scale({ level, tone = 'neutral', band, peak, large = false }: { level?: number; tone?: Tone; band?: [number, number]; peak?: number; large?: boolean }) {
  const { t } = useTranslation();
  const bandLeft = band ? scalePosition(band[0]) : 0;
  const bandWidth = band ? Math.max(0.01, scalePosition(band[1]) - bandLeft) : 0;
  return (
    <div className={`kt-mic-scale${large ? ' kt-mic-scale-large' : ''}`} role="img" aria-label={t('settings.audio.mic_check.scale_label')} data-testid="audio-input-mic-scale">
      <div className="kt-mic-zones">
        <span className="kt-mic-zone kt-mic-zone-quiet" style={{ width: pct(ZONE_LOW_DBFS) }}>
          {t('settings.audio.mic_check.zone_quiet')}
        </span>
        <span className="kt-mic-zone kt-mic-zone-good" style={{ width: `${(scalePosition(ZONE_HIGH_DBFS) - scalePosition(ZONE_LOW_DBFS)) * 100}%` }}>
          {t('settings.audio.mic_check.zone_good')}
        </span>
        <span className="kt-mic-zone kt-mic-zone-clip">{t('settings.audio.mic_check.zone_clip')}</span>
      </div>
      <div className="kt-mic-track">
        {level !== undefined && <span className={`kt-mic-fill kt-mic-tone-${tone}`} style={{ width: pct(level) }} />}
        {band && <span className={`kt-mic-band kt-mic-tone-${tone}`} style={{ left: `${bandLeft * 100}%`, width: `${bandWidth * 100}%` }} />}
        {band && peak !== undefined && peak > band[1] && (
          <span className="kt-mic-whisker" style={{ left: `${(bandLeft + bandWidth) * 100}%`, width: `${Math.max(0, scalePosition(peak) - bandLeft - bandWidth) * 100}%` }} />
        )}
        {peak !== undefined && <span className="kt-mic-peak" style={{ left: pct(peak) }} />}
      </div>
    </div>
  );
}

function Timeline({ silence, speech }: { silence: number; speech: number }) {
  const { t } = useTranslation();
  return (
    <div className="kt-mic-timeline">
      <div className="kt-mic-segment" style={{ flexGrow: 3 }}>
        <span className="kt-mic-segment-fill" style={{ width: `${silence * 100}%` }} />
        <span className="kt-mic-segment-label">{t('settings.audio.mic_check.segment_silence')}</span>
      </div>
      <div className="kt-mic-segment" style={{ flexGrow: 8 }}>
        <span className="kt-mic-segment-fill" style={{ width: `${speech * 100}%` }} />
        <span className="kt-mic-segment-label">{t('settings.audio.mic_check.segment_speech')}</span>
      </div>
    </div>
  );
}

function Step({ n, name, timer, muted = false }: { n: number; name: string; timer: string; muted?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="kt-mic-step">
      <strong>{t('settings.audio.mic_check.step', { n })}</strong> · <span>{name}</span>
      <span className={`kt-mic-timer${muted ? ' kt-muted' : ''}`}>{timer}</span>
    </div>
  );
}

const seconds = (ms: number) => Math.ceil(ms / 1000);

export interface CheckBlockProps {
  check: CheckState;
  enhancementOn: boolean;
  player: PreviewPlayer;
  onStart: () => void;
  onCancel: () => void;
  onDone: () => void;
}

export function CheckBlock({ check, enhancementOn, player, onStart, onCancel, onDone }: CheckBlockProps) {
  const { t } = useTranslation();
  const cancel = (
    <Button variant="ghost" size="sm" onClick={onCancel} data-testid="audio-input-mic-cancel">
      {t('settings.audio.mic_check.cancel')}
    </Button>
  );
  const title = <h4 className="kt-mic-title">{t('settings.audio.mic_check.title')}</h4>;

  if (check.status === 'finishing') {
    return (
      <div className="kt-mic-check" data-testid="audio-input-mic-check" data-state="finishing">
        <div className="kt-mic-step kt-mic-step-done">✓ {t('settings.audio.mic_check.recorded')}</div>
        <Timeline silence={1} speech={1} />
        <strong>{t('settings.audio.mic_check.finishing_title')}</strong>
        <div className="kt-mic-finishing">
          <span className="kt-spinner" aria-hidden="true" />
          <span>{t('settings.audio.mic_check.finishing_sub')}</span>
        </div>
      </div>
    );
  }

  if (check.status === 'running') {
    const phase = checkPhase(check.frames);
    const last = check.frames.length > 0 ? check.frames[check.frames.length - 1]! : null;
    if (phase.phase === 'silence' || phase.phase === 'done') {
      const progress = phase.phase === 'silence' ? phase.progress : 1;
      const remaining = phase.phase === 'silence' ? phase.remainingMs : 0;
      return (
        <div className="kt-mic-check" data-testid="audio-input-mic-check" data-state="silence">
          <Step n={1} name={t('settings.audio.mic_check.step_silence')} timer={t('settings.audio.mic_check.remaining', { seconds: seconds(remaining) })} />
          <Timeline silence={progress} speech={0} />
          <p>{t('settings.audio.mic_check.silence_text')}</p>
          <p className="kt-muted">{t('settings.audio.mic_check.silence_hint')}</p>
          <Scale level={last?.rmsDbfs} />
          {cancel}
        </div>
      );
    }
    const live = liveVerdict(check.frames);
    if (phase.phase === 'waiting') {
      return (
        <div className="kt-mic-check" data-testid="audio-input-mic-check" data-state="waiting">
          <Step n={2} name={t('settings.audio.mic_check.step_speech')} timer={t('settings.audio.mic_check.duration', { seconds: SPEECH_PHASE_MS / 1000 })} muted />
          <Timeline silence={1} speech={0} />
          <div className="kt-mic-go">
            <strong>{t('settings.audio.mic_check.go_title')}</strong>
            <span>{t('settings.audio.mic_check.go_sub')}</span>
          </div>
          <blockquote className="kt-mic-script">{t('settings.audio.mic_check.script')}</blockquote>
          <Scale level={last?.rmsDbfs} tone={live.tone} />
          {cancel}
        </div>
      );
    }
    return (
      <div className="kt-mic-check" data-testid="audio-input-mic-check" data-state="speech">
        <Step n={2} name={t('settings.audio.mic_check.step_speech')} timer={t('settings.audio.mic_check.remaining', { seconds: seconds(phase.remainingMs) })} />
        <Timeline silence={1} speech={phase.progress} />
        <p>{t('settings.audio.mic_check.speech_text')}</p>
        <blockquote className="kt-mic-script">{t('settings.audio.mic_check.script')}</blockquote>
        <Scale level={last?.rmsDbfs} tone={live.tone} peak={live.peak} large />
        <div className={`kt-mic-verdict kt-mic-tone-${live.tone}`} data-testid="audio-input-mic-live" data-verdict={live.verdict}>
          {t(`settings.audio.mic_check.${live.verdict}`)}
        </div>
        {cancel}
      </div>
    );
  }

  if (check.error) {
    const noSignal = check.error === 'no_signal';
    return (
      <div className="kt-mic-check kt-mic-check-error" data-testid="audio-input-mic-check" data-state="error" data-error={check.error}>
        <strong>{t(noSignal ? 'settings.audio.mic_check.error_no_signal_title' : 'settings.audio.mic_check.error_start_title')}</strong>
        <p>{t(noSignal ? 'settings.audio.mic_check.error_no_signal_detail' : 'settings.audio.mic_check.error_start_detail')}</p>
        <Button variant="primary" onClick={onStart} data-testid="audio-input-mic-retry">
          {t('settings.audio.mic_check.retry')}
        </Button>
      </div>
    );
  }

  const report = check.report;
  if (report) {
    const rec = report.recommendation;
    const tone = recommendationTone(rec);
    const preview = check.preview;
    const variants: PreviewVariant[] = enhancementOn ? ['processed', 'engine'] : ['processed'];
    const yesNo = (value: boolean | null | undefined) =>
      t(value === true ? 'settings.audio.mic_check.platform_on' : value === false ? 'settings.audio.mic_check.platform_off' : 'settings.audio.mic_check.platform_unknown');
    return (
      <div className="kt-mic-check" data-testid="audio-input-mic-check" data-state="report" data-recommendation={rec}>
        <div className="kt-mic-report-head">
          <span className={`kt-mic-icon kt-mic-tone-${tone}`} aria-hidden="true">
            {tone === 'ok' ? '✓' : '!'}
          </span>
          <strong data-testid="audio-input-mic-report-title">{t(`settings.audio.mic_check.rec_${rec}_title`)}</strong>
        </div>
        {preview?.wav && (
          <div className="kt-mic-preview">
            {variants.map((variant) => (
              <Button
                key={variant}
                size="sm"
                disabled={variant === 'engine' && player.enhancing}
                aria-pressed={player.playing === variant}
                onClick={() => player.toggle(variant)}
                data-testid={`audio-input-mic-play-${variant}`}
              >
                {player.playing === variant ? '■ ' : '▶ '}
                {t(player.playing === variant ? 'settings.audio.mic_check.preview_stop' : 'settings.audio.mic_check.preview_play')}
                {' · '}
                {t(variant === 'processed' ? 'settings.audio.mic_check.preview_captured' : 'settings.audio.mic_check.preview_engine')}
              </Button>
            ))}
          </div>
        )}
        {player.failed && (
          <p className="kt-field-error" role="alert" data-testid="audio-input-mic-play-failed">
            {t('settings.audio.mic_check.preview_failed')}
          </p>
        )}
        {rec !== 'no_speech' && (
          <>
            <Scale band={[report.speechLowDbfs, report.speechHighDbfs]} peak={report.speechPeakDbfs} tone={tone} />
            <p className="kt-muted kt-mic-legend">{t('settings.audio.mic_check.scale_legend')}</p>
          </>
        )}
        <p>{t(`settings.audio.mic_check.rec_${rec}_detail`)}</p>
        {preview?.platform && (
          <p className="kt-muted" data-testid="audio-input-mic-platform">
            {t('settings.audio.mic_check.platform_state', { agc: yesNo(preview.platform.agc), bypass: yesNo(preview.platform.bypass) })}
          </p>
        )}
        {preview?.input && (
          <p className="kt-muted" data-testid="audio-input-mic-stage">
            {t('settings.audio.mic_check.input_stage', {
              peak: (preview.input.peakDbfs ?? 0).toFixed(1),
              clipped: ((preview.input.clippedRatio ?? 0) * 100).toFixed(1),
              stage: t(preview.input.stage === 'post_platform' ? 'settings.audio.mic_check.stage_post_platform' : 'settings.audio.mic_check.stage_device'),
            })}
          </p>
        )}
        <div className="kt-mic-actions">
          <Button variant={rec === 'ok' ? 'secondary' : 'primary'} onClick={onStart} data-testid="audio-input-mic-rerun">
            {t('settings.audio.mic_check.rerun')}
          </Button>
          <Button variant="ghost" onClick={onDone} data-testid="audio-input-mic-done">
            {t('settings.audio.mic_check.done')}
          </Button>
        </div>
      </div>
    );
  }

  return (
    <div className="kt-mic-check" data-testid="audio-input-mic-check" data-state="idle">
      {title}
      <p className="kt-muted">{t('settings.audio.mic_check.idle_sub')}</p>
      <Button variant="primary" onClick={onStart} data-testid="audio-input-mic-start">
        {t('settings.audio.mic_check.start_check')}
      </Button>
    </div>
  );
}
