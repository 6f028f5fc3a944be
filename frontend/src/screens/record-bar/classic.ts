// The classic style's one-line instrument panel: its content by the bar's state, as data.
import { localizeErrorByCode, errorCode as codeOfText } from '../../lib/errors';
import { hotkeySpelled } from '../../lib/hotkeyLabels';
import { clockText, selectedText, shownScenario, rosterItemName, type BarKind, type BarState, type FlowContext } from './flowView';
import type { Meter } from './meters';
import type { RetryNotice } from './notices';

type Translate = (key: string, options?: Record<string, unknown>) => string;

export type PanelTone = 'err' | 'ok' | 'work' | 'voice' | 'selection' | 'warn' | 'idle';

export type PanelButtonId = 'details' | 'collapse' | 'copy' | 'fix' | 'retry' | 'dismiss' | 'skip' | 'configure' | 'next';

export interface PanelButton {
  id: PanelButtonId;
  label: string;
  title?: string;
  primary?: boolean;
  disabled?: boolean;
}

export interface ClassicPanel {
  tone: PanelTone;
  left: string;
  leftDot: boolean;
  leftWarn: boolean;
  leftQuote: boolean;
  right: string | null;
  rightWarn: boolean;
  main: string;
  cursor: boolean;
  icon: string | null;
  arrows: { prevDisabled: boolean; nextDisabled: boolean } | null;
  readout: string | null;
  rows: string[];
  meter: Meter;
  buttons: PanelButton[];
}

export interface IdleNotice {
  text: string;
  // The notice's own button.
  action: 'configure' | null;
}

export interface PanelInput {
  phase: string;
  context: FlowContext;
  kind: BarKind;
  state: BarState;
  hotkey: string;
  detailsOpen: boolean;
  report: string | null;
  hasTarget: boolean;
  notices: IdleNotice[];
  page: number;
  copied: { reason: string | null } | null;
  retry: RetryNotice | null;
  keyMissing: boolean;
  recordedSeconds: number;
  level: number;
  peak: number;
  transcribe: number | null;
  step: number;
  elapsedSeconds: number;
}

// Idle notices, in order; the missing key's page comes last and only beside others.
export function idleNotices(
  input: { copiedReason: string | null; hotkeyNotice: string | null; typingStopped: string | null; warningText: string | null; keyMissing: boolean },
  t: Translate,
): IdleNotice[] {
  const pages: IdleNotice[] = [];
  if (input.copiedReason) pages.push({ text: input.copiedReason, action: null });
  if (input.hotkeyNotice) pages.push({ text: input.hotkeyNotice, action: null });
  if (input.typingStopped) pages.push({ text: input.typingStopped, action: null });
  else if (input.warningText) pages.push({ text: input.warningText, action: null });
  if (pages.length > 0 && input.keyMissing) {
    pages.push({ text: `${t('bar.api_key_not_set')} — ${t('bar.rack.llm_unavailable')}`, action: 'configure' });
  }
  return pages;
}

const BASE: Omit<ClassicPanel, 'tone' | 'left' | 'main'> = {
  leftDot: false,
  leftWarn: false,
  leftQuote: false,
  right: null,
  rightWarn: false,
  cursor: false,
  icon: null,
  arrows: null,
  readout: null,
  rows: [],
  meter: { mode: 'off' },
  buttons: [],
};

export function errorMessage(context: FlowContext, t: Translate): string | null {
  if (context.errorMsg === null || context.errorMsg === '') return null;
  return localizeErrorByCode(context.errorMsg, context.errorCode, t);
}

export function skipButton(context: FlowContext, hotkey: string, t: Translate): PanelButton | null {
  if (context.scenarioKind !== 'voice') return null;
  return {
    id: 'skip',
    label: t('bar.rack.insert_raw'),
    title: t('bar.insert_without_processing_aria', { key: hotkey }),
    disabled: !context.insertUnprocessedAvailable,
  };
}

export function classicPanel(input: PanelInput, t: Translate, compactHotkey: string): ClassicPanel {
  const { context, kind, state, phase } = input;
  const scenario = shownScenario(context);
  const name = scenario ? rosterItemName(scenario, t) : '';
  const icon = scenario?.icon ?? null;
  const spelled = input.hotkey ? hotkeySpelled(input.hotkey) : '';
  const steps = context.processorCount;
  const stepNumber = (context.processorIndex ?? 0) + 1;
  const partial = context.resultText === null && context.partialTranscription ? context.partialTranscription : null;
  const retryText = input.retry ? t('bar.llm_retry', { attempt: input.retry.attempt, maxRetries: input.retry.maxRetries }) : null;
  const skip = skipButton(context, compactHotkey, t);

  if (kind === 'scenario' && context.roster.items.length === 0) {
    return { ...BASE, tone: 'err', left: t('cycle.error'), right: t('bar.rack.settings_scenarios'), main: `✕ ${t('bar.rack.no_scenarios')}` };
  }
  if (kind === 'scenario' && !scenario && phase !== 'error') {
    return { ...BASE, tone: 'err', left: t('cycle.error'), main: `✕ ${t('bar.scenario_gone')}` };
  }
  if (phase === 'error') {
    const left = kind === 'scenario' && steps > 1 ? t('bar.rack.failed_step', { current: stepNumber, total: steps }) : kind === 'scenario' ? t('bar.scenario_failed') : t('cycle.error');
    const code = context.errorCode ?? (context.errorMsg ? codeOfText(context.errorMsg) : null);
    const buttons: PanelButton[] = [input.detailsOpen ? { id: 'collapse', label: t('bar.rack.collapse') } : { id: 'details', label: t('bar.details') }];
    if (input.detailsOpen) buttons.push({ id: 'copy', label: t('bar.rack.copy'), title: t('bar.copy_details_note') });
    if (input.hasTarget) buttons.push({ id: 'fix', label: t('bar.fix_error') });
    if (context.retryable) buttons.push({ id: 'retry', label: t('bar.retry'), primary: true });
    buttons.push({ id: 'dismiss', label: '✕', title: t('bar.dismiss_error') });
    return {
      ...BASE,
      tone: 'err',
      left: `✕ ${left}`,
      right: input.detailsOpen ? t('bar.rack.details') : code,
      main: errorMessage(context, t) ?? t('bar.scenario_failed'),
      icon: kind === 'scenario' ? icon : null,
      rows: input.detailsOpen && input.report ? input.report.split('\n').filter((line) => line.trim() !== '') : [],
      meter: steps > 1 ? { mode: 'fill', value: stepNumber / steps, still: true, groups: steps } : { mode: 'off' },
      buttons,
    };
  }
  if (input.copied && input.copied.reason === null) {
    return { ...BASE, tone: 'ok', left: t('bar.rack.done'), right: t('bar.rack.clipboard'), main: `✓ ${t('bar.copied')}`, meter: { mode: 'full' } };
  }
  if (state === 'recording') {
    return {
      ...BASE,
      tone: 'work',
      left: t('bar.rack.recording'),
      leftDot: context.captureReady,
      right: spelled ? t('bar.rack.stop', { key: spelled }) : t('bar.stop_hint_generic'),
      main: partial ?? name,
      cursor: partial !== null,
      icon,
      readout: context.captureReady ? clockText(input.recordedSeconds) : null,
      meter: context.captureReady ? { mode: 'level', level: input.level, peak: input.peak } : { mode: 'off' },
    };
  }
  if (state === 'transcribing') {
    return {
      ...BASE,
      tone: 'work',
      left: t('bar.phase_transcribing'),
      right: input.transcribe === null ? null : `${Math.floor(input.transcribe * 100)}%`,
      main: partial ?? name,
      icon,
      meter: input.transcribe === null ? { mode: 'sweep' } : { mode: 'fill', value: input.transcribe },
    };
  }
  if (state === 'executing') {
    const buttons = skip ? [skip] : [];
    const typing = context.typingProgress;
    if (typing && typing.total > 0) {
      const share = typing.typed / typing.total;
      return { ...BASE, tone: 'work', left: t('bar.phase_typing'), right: retryText ?? `${Math.round(share * 100)}%`, main: name, icon, meter: { mode: 'fill', value: share }, buttons };
    }
    if (steps > 1) {
      return {
        ...BASE,
        tone: 'work',
        left: t('bar.phase_ai_processing'),
        right: retryText ?? t('bar.rack.step', { current: stepNumber, total: steps }),
        main: name,
        icon,
        readout: `${stepNumber}/${steps} · ${clockText(input.elapsedSeconds)}`,
        meter: { mode: 'fill', value: input.step, groups: steps },
        buttons,
      };
    }
    return {
      ...BASE,
      tone: 'work',
      left: t('bar.phase_ai_processing'),
      right: retryText ?? (selectedText(context) !== '' ? t('bar.rack.selection') : null),
      main: name,
      icon,
      readout: clockText(input.elapsedSeconds),
      meter: { mode: 'sweep' },
      buttons,
    };
  }
  if (kind === 'scenario' && (state !== 'idle' || phase === 'scenario_select') && scenario) {
    const items = context.roster.items;
    const index = Math.max(0, items.findIndex((item) => item.id === scenario.id));
    const quote = selectedText(context);
    return {
      ...BASE,
      tone: context.scenarioKind ?? 'work',
      left: quote !== '' ? `❝ ${quote}` : t('bar.rack.choose'),
      leftQuote: quote !== '',
      right: quote !== '' ? t('bar.rack.selection') : null,
      main: name,
      icon,
      arrows: { prevDisabled: index === 0, nextDisabled: index === items.length - 1 },
      readout: `${index + 1}/${items.length}`,
      meter: items.length <= 12 ? { mode: 'select', index, groups: items.length } : { mode: 'fill', value: (index + 1) / items.length, still: true },
    };
  }
  if (input.notices.length > 0) {
    const pages = input.notices.length;
    const page = Math.min(input.page, pages - 1);
    const notice = input.notices[page]!;
    const buttons: PanelButton[] = [];
    if (notice.action === 'configure') buttons.push({ id: 'configure', label: t('bar.configure') });
    if (pages > 1) buttons.push({ id: 'next', label: `${t('bar.rack.next')} ›` });
    return {
      ...BASE,
      tone: 'warn',
      // The service line carries the one "!" and the warning tint: the muted grey of the other
      // states fell to 2.6:1 over the dark bar laid on a light desktop.
      left: `! ${t('bar.rack.attention')}`,
      leftWarn: true,
      right: pages > 1 ? `${page + 1}/${pages} ›` : null,
      main: notice.text,
      meter: pages > 1 ? { mode: 'select', index: page, groups: pages } : { mode: 'off' },
      buttons,
    };
  }
  return {
    ...BASE,
    tone: 'idle',
    left: input.keyMissing ? `! ${t('bar.api_key_not_set')}` : t('bar.rack.ready'),
    leftWarn: input.keyMissing,
    right: input.keyMissing ? t('bar.rack.llm_unavailable') : null,
    rightWarn: input.keyMissing,
    main: spelled ? t('bar.rack.to_record', { key: spelled }) : t('bar.ready_to_record'),
    buttons: input.keyMissing ? [{ id: 'configure', label: t('bar.configure') }] : [],
  };
}
