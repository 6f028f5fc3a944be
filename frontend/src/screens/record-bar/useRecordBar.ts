// The record bar's live state: the last flow view, the notices and their timers, the recording
// clock and level stream, the progress estimates, the error report, and the actions that go back
// to the application as flow commands.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createChannel, type BridgeChannel } from '../../shell/bridge';
import {
  advance_flow_hotkey,
  browse_flow_scenario,
  build_error_report,
  cancel_flow_session,
  confirm_flow_scenario,
  copy_error_report,
  dismiss_flow_notice,
  get_flow_view,
  insert_transcription_without_processing,
  open_settings,
  open_settings_with_route,
  retry_flow_scenario,
  subscribe_audio_level,
} from '../../shell/commands';
import { errorText } from '../../shell/errorText';
import { useAppEvent } from '../../shell/events';
import { logger } from '../../shell/logger';
import { isNumber, isObject, own } from '../../lib/json';
import { barKindOf, barStateOf, errorReportOf, INITIAL_CONTEXT, readFlowView, type FlowContext, type FlowSnapshot } from './flowView';
import { isTextField, keyAction } from './keys';
import {
  holdPeak,
  learnStepTime,
  learnTranscribeFactor,
  levelDb,
  NO_PEAK,
  PROGRESS_TICK_MS,
  pushLevelHistory,
  spectrumBars,
  STEP_TIME_START_MS,
  stepValue,
  TRANSCRIBE_FACTOR_START,
  transcribeValue,
  type PeakHold,
} from './meters';
import {
  deliveryResult,
  HOTKEY_NOTICE_MS,
  isForOtherSession,
  isStaleSessionError,
  readFlowNotice,
  readOutputNotification,
  readRetryNotice,
  RETRY_NOTICE_MS,
  type RetryNotice,
} from './notices';
import { settingsTargetOf } from './errorTarget';

export interface AudioFrameState {
  level: number;
  bands: number[];
  peak: PeakHold;
}

const SILENT: AudioFrameState = { level: 0, bands: [], peak: NO_PEAK };

// A flow command's failure: a session that has ended is not worth a line.
function reportFailure(prefix: string, level: 'error' | 'warn' = 'error') {
  return (e: unknown) => {
    const text = errorText(e);
    if (isStaleSessionError(text)) return;
    logger[level](`${prefix}${text}`);
  };
}

function readFrame(message: unknown): { level: number; spectrum: number[] } | null {
  if (!isObject(message)) return null;
  const level = own(message, 'level');
  const spectrum = own(message, 'spectrum');
  return { level: isNumber(level) ? level : 0, spectrum: Array.isArray(spectrum) ? spectrum.map((v) => (isNumber(v) ? v : Number.NaN)) : [] };
}

export function useRecordBar() {
  const [view, setView] = useState<FlowSnapshot>({ phase: 'idle', context: INITIAL_CONTEXT });
  const viewRef = useRef(view);
  const [copied, setCopied] = useState<{ reason: string | null } | null>(null);
  const [typingStopped, setTypingStopped] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const [retry, setRetry] = useState<RetryNotice | null>(null);
  const [hotkeyNotice, setHotkeyNotice] = useState<string | null>(null);
  const [recordedSeconds, setRecordedSeconds] = useState(0);
  const recordedRef = useRef(0);
  const [audio, setAudio] = useState<AudioFrameState>(SILENT);
  const [transcribe, setTranscribe] = useState<number | null>(null);
  const [step, setStep] = useState(0);
  const [elapsedSeconds, setElapsedSeconds] = useState(0);
  const [report, setReport] = useState<string | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const resultTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const retryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Learned for the life of the window.
  const transcribeFactor = useRef(TRANSCRIBE_FACTOR_START);
  const stepTime = useRef(STEP_TIME_START_MS);

  const clear = (timer: { current: ReturnType<typeof setTimeout> | null }) => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };

  const apply = useCallback((payload: unknown) => {
    const next = readFlowView(payload);
    if (!next) return;
    const previous = viewRef.current;
    viewRef.current = next;
    setView(next);
    if (next.phase !== previous.phase) {
      clear(retryTimer);
      setRetry(null);
    }
    if (next.phase !== 'idle') {
      clear(noticeTimer);
      setHotkeyNotice(null);
      if (previous.phase === 'idle') {
        clear(resultTimer);
        setCopied(null);
        setWarning(null);
        setTypingStopped(null);
      }
    }
  }, []);

  useEffect(() => {
    let mounted = true;
    get_flow_view()
      .then((v) => {
        if (mounted) apply(v);
      })
      .catch((e: unknown) => logger.error(`get_flow_view failed: ${errorText(e)}`));
    return () => {
      mounted = false;
      clear(resultTimer);
      clear(retryTimer);
      clear(noticeTimer);
    };
  }, [apply]);

  useAppEvent<unknown>('flow-changed', apply);

  const dismissLater = useCallback((delayMs: number) => {
    clear(resultTimer);
    if (delayMs === 0) {
      dismiss_flow_notice().catch(reportFailure('dismissFlowNotice failed: '));
      return;
    }
    resultTimer.current = setTimeout(() => {
      resultTimer.current = null;
      dismiss_flow_notice().catch(reportFailure('dismiss_flow_notice failed: '));
    }, delayMs);
  }, []);

  useAppEvent<unknown>('flow-output-notification', (payload) => {
    const n = readOutputNotification(payload);
    if (!n || isForOtherSession(n, viewRef.current.context.sessionId)) return;
    clear(resultTimer);
    const result = deliveryResult(n);
    setCopied(result.copied);
    setTypingStopped(result.typingStopped);
    setWarning(result.warning);
    dismissLater(result.delayMs);
  });

  useAppEvent<unknown>('llm-retry', (payload) => {
    const notice = readRetryNotice(payload);
    if (!notice) return;
    setRetry(notice);
    clear(retryTimer);
    retryTimer.current = setTimeout(() => {
      retryTimer.current = null;
      setRetry(null);
    }, RETRY_NOTICE_MS);
  });

  useAppEvent<unknown>('flow-notice', (payload) => {
    const error = readFlowNotice(payload);
    if (error === null || viewRef.current.phase !== 'idle') return;
    setHotkeyNotice(error);
    setTypingStopped(null);
    clear(noticeTimer);
    noticeTimer.current = setTimeout(() => {
      noticeTimer.current = null;
      setHotkeyNotice(null);
      dismiss_flow_notice().catch(reportFailure('dismiss_flow_notice failed: '));
    }, HOTKEY_NOTICE_MS);
  });

  const { phase, context } = view;
  const state = barStateOf(phase);
  const recording = phase === 'recording_for_scenario';
  const listening = recording && context.captureReady;

  // A new recording starts its clock at zero.
  useEffect(() => {
    if (!recording) return;
    recordedRef.current = 0;
    setRecordedSeconds(0);
  }, [recording]);

  useEffect(() => {
    if (!listening) return undefined;
    const timer = setInterval(() => {
      recordedRef.current += 1;
      setRecordedSeconds(recordedRef.current);
    }, 1000);
    let open = true;
    let history: number[] = [];
    let channel: BridgeChannel<unknown> | null = null;
    try {
      channel = createChannel<unknown>((message) => {
        const frame = open ? readFrame(message) : null;
        if (!frame) return;
        history = pushLevelHistory(history, levelDb(frame.level));
        const bands = spectrumBars(frame.level, frame.spectrum, history);
        const now = performance.now();
        setAudio((previous) => ({ level: frame.level, bands, peak: holdPeak(previous.peak, frame.level, now) }));
      });
      subscribe_audio_level(channel).catch((e: unknown) => logger.warn(`[audio] subscribe_audio_level failed: ${errorText(e)}`));
    } catch (e) {
      logger.warn(`[audio] subscribe_audio_level failed: ${errorText(e)}`);
    }
    return () => {
      open = false;
      channel?.close();
      clearInterval(timer);
      setAudio(SILENT);
    };
  }, [listening]);

  const transcribing = state === 'transcribing';
  useEffect(() => {
    if (!transcribing) return undefined;
    const started = performance.now();
    let value: number | null = null;
    const timer = setInterval(() => {
      value = transcribeValue(value, performance.now() - started, recordedRef.current, transcribeFactor.current, viewRef.current.context.transcribeProgress);
      setTranscribe(value);
    }, PROGRESS_TICK_MS);
    return () => {
      clearInterval(timer);
      transcribeFactor.current = learnTranscribeFactor(transcribeFactor.current, performance.now() - started, recordedRef.current);
      setTranscribe(null);
    };
  }, [transcribing]);

  const executing = state === 'executing';
  useEffect(() => {
    if (!executing) return undefined;
    const shown = performance.now();
    let stepStarted = shown;
    let index = viewRef.current.context.processorIndex ?? 0;
    let value = 0;
    setStep(0);
    setElapsedSeconds(0);
    const timer = setInterval(() => {
      const now = performance.now();
      const current = viewRef.current.context.processorIndex ?? 0;
      if (current !== index) {
        stepTime.current = learnStepTime(stepTime.current, now - stepStarted);
        stepStarted = now;
        index = current;
      }
      value = stepValue(value, index, viewRef.current.context.processorCount, now - stepStarted, stepTime.current);
      setStep(value);
      setElapsedSeconds(Math.floor((now - shown) / 1000));
    }, PROGRESS_TICK_MS);
    return () => {
      clearInterval(timer);
      stepTime.current = learnStepTime(stepTime.current, performance.now() - stepStarted);
      setStep(0);
    };
  }, [executing]);

  // The report text while the error lasts, asked again when one of its fields changes.
  const failed = phase === 'error';
  const reportKey = failed ? JSON.stringify(errorReportOf(context)) : null;
  useEffect(() => {
    if (reportKey === null) {
      setReport(null);
      setDetailsOpen(false);
      return undefined;
    }
    let current = true;
    build_error_report(JSON.parse(reportKey))
      .then((text) => {
        if (current) setReport(text);
      })
      .catch((e: unknown) => {
        if (current) setReport(null);
        logger.warn(`build_error_report failed: ${errorText(e)}`);
      });
    return () => {
      current = false;
    };
  }, [reportKey]);

  // ---- Actions -------------------------------------------------------------------------------

  const cancel = useCallback(() => {
    cancel_flow_session(viewRef.current.context.sessionId).catch(reportFailure('cancelFlowSession failed: '));
  }, []);

  const stop = useCallback((key: string) => {
    logger.info(`[keyboard] ${key} → stopRecording`);
    advance_flow_hotkey({ sessionId: viewRef.current.context.sessionId, source: 'recording' }).catch(reportFailure(''));
  }, []);

  const confirm = useCallback((scenarioId: string | null) => {
    const c = viewRef.current.context;
    confirm_flow_scenario({ rosterRevision: c.roster.revision, scenarioId, sessionId: c.sessionId }).catch(reportFailure(''));
  }, []);

  const browse = useCallback((direction: -1 | 1) => {
    const c = viewRef.current.context;
    browse_flow_scenario({ direction, scenarioKind: c.scenarioKind, sessionId: c.sessionId }).catch(reportFailure(''));
  }, []);

  const retryScenario = useCallback(() => {
    const { phase: p, context: c } = viewRef.current;
    if (p !== 'error' || !c.retryable) return;
    retry_flow_scenario(c.sessionId).catch(reportFailure(''));
  }, []);

  const skipProcessing = useCallback(() => {
    const { phase: p, context: c } = viewRef.current;
    if (p !== 'scenario_running' || c.sessionId === null) return;
    insert_transcription_without_processing(c.sessionId).catch(reportFailure(''));
  }, []);

  const copyReport = useCallback(() => {
    copy_error_report(errorReportOf(viewRef.current.context)).catch(reportFailure('copy_error_report failed: '));
  }, []);

  const openSettings = useCallback(() => {
    open_settings().catch(reportFailure('openSettings failed: '));
  }, []);

  const fix = useCallback(() => {
    const c = viewRef.current.context;
    const target = settingsTargetOf(c);
    if (!target) return;
    open_settings_with_route({ target, recoverySessionId: c.sessionId }).catch((e: unknown) => {
      reportFailure('open_settings_with_route failed: ')(e);
      open_settings().catch(reportFailure('openSettings failed: '));
    });
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = keyAction({ key: event.key, inTextField: isTextField(event.target) }, viewRef.current.phase, viewRef.current.context);
      switch (action.kind) {
        case 'cancel':
          logger.info('[keyboard] Escape');
          cancel();
          break;
        case 'stop':
          stop(action.key);
          break;
        case 'browse':
          browse(action.direction);
          break;
        case 'confirm':
          confirm(action.scenarioId);
          break;
        default:
          return;
      }
      event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [cancel, stop, browse, confirm]);

  return {
    phase,
    context,
    kind: barKindOf(phase, context),
    state,
    copied,
    typingStopped,
    warning,
    retry,
    hotkeyNotice,
    recordedSeconds,
    audio,
    transcribe,
    step,
    elapsedSeconds,
    report,
    detailsOpen,
    setDetailsOpen,
    target: failed ? settingsTargetOf(context) : null,
    actions: { cancel, stop, confirm, browse, retry: retryScenario, skipProcessing, copyReport, openSettings, fix },
  };
}

export type RecordBar = ReturnType<typeof useRecordBar>;
export type { FlowContext };
