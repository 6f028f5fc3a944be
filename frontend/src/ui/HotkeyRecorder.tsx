// A hotkey binding entered by pressing it: a click starts the application's system-wide
// capture (so lone modifiers and two-key chords can be recorded), the capture events fill it,
// and a click, the window losing focus or the recorder going away stop it.
import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { localizeError } from '../lib/errors';
import { hotkeySpelled, hotkeySymbols } from '../lib/hotkeyLabels';
import { captureStep, grantableStartFailure, isActiveRecorder, readCaptureEvent, releaseCapture, takeCapture, type RecorderHandle } from '../lib/hotkeyRecorder';
import { request_accessibility_permission, request_input_monitoring_permission, request_microphone_permission, start_hotkey_capture, stop_hotkey_capture } from '../shell/commands';
import { errorText } from '../shell/errorText';
import { useAppEvent } from '../shell/events';
import { logger } from '../shell/logger';
import './hotkeyRecorder.css';

export const FOCUS_GRACE_MS = 800;

export type Permission = 'microphone' | 'accessibility' | 'inputMonitoring';

// Asks the application for a permission; `tag` names the place in the log line of a failure.
export function requestPermission(permission: Permission, tag: string): void {
  const request = { microphone: request_microphone_permission, accessibility: request_accessibility_permission, inputMonitoring: request_input_monitoring_permission }[permission];
  request().catch((e: unknown) => logger.warn(`[${tag}] permission request failed: ${errorText(e)}`));
}

interface RecorderError {
  text: string;
  grant: 'inputMonitoring' | 'accessibility' | null;
}

export function KeyCaps({ spec }: { spec: string }) {
  return (
    <span className="kt-keycaps">
      {hotkeySymbols(spec).map((cap, i) => (
        <kbd key={i}>{cap}</kbd>
      ))}
    </span>
  );
}

// `fallback`: a binding that must never be empty has no clear button; in its place a reset
// button brings back this spec whenever the binding differs from it.
export function HotkeyRecorder({ value, onChange, label, testId, fallback }: { value: string; onChange: (spec: string) => void; label: string; testId?: string; fallback?: string }) {
  const { t } = useTranslation();
  const [capturing, setCapturing] = useState(false);
  const [live, setLive] = useState('');
  const [error, setError] = useState<RecorderError | null>(null);
  const hintId = useId();
  const capturingRef = useRef(false);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  const enter = (on: boolean) => {
    capturingRef.current = on;
    setCapturing(on);
  };

  const handle = useMemo<RecorderHandle>(() => {
    const self: RecorderHandle = {
      stop: () => {
        releaseCapture(self);
        if (!capturingRef.current) return;
        enter(false);
        stop_hotkey_capture().catch((e: unknown) => logger.warn(`stop_hotkey_capture failed: ${errorText(e)}`));
      },
    };
    return self;
  }, []);

  const start = async () => {
    takeCapture(handle);
    enter(true);
    setLive('');
    setError(null);
    try {
      await start_hotkey_capture(true);
    } catch (e) {
      // The capture never started: nothing to stop.
      releaseCapture(handle);
      if (!capturingRef.current) return;
      enter(false);
      const text = errorText(e);
      setError({ text: localizeError(text, t), grant: grantableStartFailure(text) });
    }
  };

  useAppEvent<unknown>('hotkey-capture', (payload) => {
    const step = captureStep(readCaptureEvent(payload), capturingRef.current && isActiveRecorder(handle));
    switch (step.kind) {
      case 'ignore':
        return;
      case 'live':
        setLive(step.label);
        return;
      case 'reject':
        setError({ text: t(step.key, { defaultValue: step.fallback }), grant: null });
        return;
      case 'bind':
        releaseCapture(handle);
        enter(false);
        setError(null);
        onChangeRef.current(step.spec);
        return;
      case 'end':
        releaseCapture(handle);
        enter(false);
    }
  });

  // The window losing focus (another application in front) and the recorder's removal stop it.
  // On X11 the capture's own key grab takes the focus from the window while a key is held and
  // gives it back on release, so only a loss that lasts past a short grace counts.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const settle = () => {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    };
    const blurred = () => {
      settle();
      timer = setTimeout(() => {
        timer = null;
        handle.stop();
      }, FOCUS_GRACE_MS);
    };
    window.addEventListener('blur', blurred);
    window.addEventListener('focus', settle);
    return () => {
      settle();
      window.removeEventListener('blur', blurred);
      window.removeEventListener('focus', settle);
      handle.stop();
    };
  }, [handle]);


  let content;
  if (capturing) content = <span className="kt-recorder-live">{live !== '' ? live : '…'}</span>;
  else if (value !== '') content = <KeyCaps spec={value} />;
  else content = <span className="kt-recorder-empty">{t('settings.hotkeys.recorder.empty')}</span>;
  const hinted = capturing && !error;

  return (
    <span className="kt-recorder" data-testid={testId} data-capturing={capturing || undefined}>
      <span className="kt-recorder-line">
        <button
          type="button"
          className="kt-button kt-recorder-button"
          aria-label={label}
          aria-pressed={capturing}
          aria-describedby={hinted ? hintId : undefined}
          data-testid={testId ? `${testId}-button` : undefined}
          onClick={() => (capturing ? handle.stop() : void start())}
        >
          {content}
        </button>
        {fallback !== undefined && value !== fallback && !capturing ? (
          <button
            type="button"
            className="kt-button kt-button-ghost kt-button-sm kt-recorder-clear"
            aria-label={`${label}: ${t('settings.hotkeys.health.reset')}`}
            title={`${t('settings.hotkeys.health.reset')}: ${hotkeySpelled(fallback)}`}
            data-testid={testId ? `${testId}-reset` : undefined}
            onClick={() => {
              setError(null);
              onChange(fallback);
            }}
          >
            ↺
          </button>
        ) : fallback === undefined && value !== '' && !capturing ? (
          <button
            type="button"
            className="kt-button kt-button-ghost kt-button-sm kt-recorder-clear"
            aria-label={`${label} ×`}
            data-testid={testId ? `${testId}-clear` : undefined}
            onClick={() => {
              setError(null);
              onChange('');
            }}
          >
            ×
          </button>
        ) : (
          // Keeps the button where it stands when bound, so the recorders of a list line up.
          <span className="kt-recorder-clear" aria-hidden="true" />
        )}
      </span>
      {/* In the flow under the button, not over the page: the rows below move down instead of
          being covered while the user reads it. */}
      {hinted && (
        <span id={hintId} role="tooltip" className="kt-recorder-hint" data-testid={testId ? `${testId}-hint` : undefined}>
          {t('settings.hotkeys.recorder.hint')}
        </span>
      )}
      {error && (
        <span className="kt-recorder-error" role="alert" data-testid={testId ? `${testId}-error` : undefined}>
          {error.text}
          {error.grant && (
            <button type="button" className="kt-button kt-button-sm" onClick={() => requestPermission(error.grant!, 'hotkeys')}>
              {t('settings.permissions.grant')}
            </button>
          )}
        </span>
      )}
    </span>
  );
}
