// The record bar's copy of the flow session: the phase and the context read from a `FlowView`
// ("flow-changed" payload or `get_flow_view` result), and what the bar derives from them.
import { isNumber, isObject, isText, own, type JsonObject } from '../../lib/json';

export type FlowPhase = 'idle' | 'scenario_select' | 'recording_for_scenario' | 'transcribing_for_scenario' | 'scenario_running' | 'error';

export const PHASES: readonly FlowPhase[] = ['idle', 'scenario_select', 'recording_for_scenario', 'transcribing_for_scenario', 'scenario_running', 'error'];

export interface RosterItem {
  id: string;
  title: string;
  icon: string;
  preset: boolean;
}

export interface FlowContext {
  sessionId: number | null;
  snapshot: { text: string } | null;
  voiceInstruction: string | null;
  processorIndex: number | null;
  processorCount: number;
  activeScenario: { steps: { providerId: string | null }[] } | null;
  roster: { revision: number; items: RosterItem[] };
  scenarioId: string | null;
  scenarioKind: 'voice' | 'selection' | null;
  errorMsg: string | null;
  resultText: string | null;
  retryable: boolean;
  errorCode: string | null;
  captureReady: boolean;
  insertUnprocessedAvailable: boolean;
  typingProgress: { typed: number; total: number } | null;
  transcribeProgress: { processed: number; total: number } | null;
  partialTranscription: string | null;
}

export interface FlowSnapshot {
  phase: FlowPhase | string;
  context: FlowContext;
}

export const INITIAL_CONTEXT: FlowContext = {
  sessionId: null,
  snapshot: null,
  voiceInstruction: null,
  processorIndex: null,
  processorCount: 0,
  activeScenario: null,
  roster: { revision: 0, items: [] },
  scenarioId: null,
  scenarioKind: null,
  errorMsg: null,
  resultText: null,
  retryable: false,
  errorCode: null,
  captureReady: false,
  insertUnprocessedAvailable: false,
  typingProgress: null,
  transcribeProgress: null,
  partialTranscription: null,
};

const textOrNull = (o: JsonObject, key: string): string | null => {
  const v = own(o, key);
  return isText(v) ? v : null;
};
const numberOrNull = (o: JsonObject, key: string): number | null => {
  const v = own(o, key);
  return isNumber(v) ? v : null;
};
const pair = <A extends string, B extends string>(value: unknown, a: A, b: B): Record<A | B, number> | null => {
  if (!isObject(value)) return null;
  const x = own(value, a);
  const y = own(value, b);
  return isNumber(x) && isNumber(y) ? ({ [a]: x, [b]: y } as Record<A | B, number>) : null;
};

function rosterOf(value: unknown): FlowContext['roster'] {
  if (!isObject(value)) return { revision: 0, items: [] };
  const items = own(value, 'items');
  const revision = own(value, 'revision');
  return {
    revision: isNumber(revision) ? revision : 0,
    items: Array.isArray(items)
      ? items.filter(isObject).map((item) => ({
          id: textOrNull(item, 'id') ?? '',
          title: textOrNull(item, 'title') ?? '',
          icon: textOrNull(item, 'icon') ?? '',
          preset: own(item, 'preset') === true,
        }))
      : [],
  };
}

function scenarioOf(value: unknown): FlowContext['activeScenario'] {
  if (!isObject(value)) return null;
  const pipeline = own(value, 'pipeline');
  const processors = isObject(pipeline) ? own(pipeline, 'processors') : undefined;
  return {
    steps: Array.isArray(processors) ? processors.map((p) => ({ providerId: isObject(p) ? textOrNull(p, 'providerId') : null })) : [],
  };
}

// A payload that is not a view object changes nothing: the caller keeps what it had.
export function readFlowView(payload: unknown): FlowSnapshot | null {
  if (!isObject(payload)) return null;
  const phase = own(payload, 'phase');
  const snapshot = own(payload, 'snapshot');
  const kind = own(payload, 'scenarioKind');
  const count = own(payload, 'processorCount');
  return {
    phase: isText(phase) ? phase : 'idle',
    context: {
      sessionId: numberOrNull(payload, 'sessionId'),
      snapshot: isObject(snapshot) ? { text: textOrNull(snapshot, 'text') ?? '' } : null,
      voiceInstruction: textOrNull(payload, 'voiceInstruction'),
      processorIndex: numberOrNull(payload, 'processorIndex'),
      processorCount: isNumber(count) ? count : 0,
      activeScenario: scenarioOf(own(payload, 'activeScenario')),
      roster: rosterOf(own(payload, 'roster')),
      scenarioId: textOrNull(payload, 'scenarioId'),
      scenarioKind: kind === 'voice' || kind === 'selection' ? kind : null,
      errorMsg: textOrNull(payload, 'errorMsg'),
      resultText: textOrNull(payload, 'resultText'),
      retryable: own(payload, 'retryable') === true,
      errorCode: textOrNull(payload, 'errorCode'),
      captureReady: own(payload, 'captureReady') === true,
      insertUnprocessedAvailable: own(payload, 'insertUnprocessedAvailable') === true,
      typingProgress: pair(own(payload, 'typingProgress'), 'typed', 'total'),
      transcribeProgress: pair(own(payload, 'transcribeProgress'), 'processed', 'total'),
      partialTranscription: textOrNull(payload, 'partialTranscription'),
    },
  };
}

export type BarKind = 'scenario' | 'transcription';
export type BarState = 'idle' | 'recording' | 'transcribing' | 'executing' | 'error';

export function selectedText(context: FlowContext): string {
  return context.snapshot?.text ?? '';
}

export function barKindOf(phase: string, context: FlowContext): BarKind {
  switch (phase) {
    case 'idle':
      return selectedText(context) !== '' ? 'scenario' : 'transcription';
    case 'scenario_select':
    case 'recording_for_scenario':
    case 'transcribing_for_scenario':
    case 'scenario_running':
      return 'scenario';
    case 'error':
      return context.activeScenario ? 'scenario' : 'transcription';
    default:
      return 'transcription';
  }
}

export function barStateOf(phase: string): BarState {
  switch (phase) {
    case 'recording_for_scenario':
      return 'recording';
    case 'transcribing_for_scenario':
      return 'transcribing';
    case 'scenario_running':
      return 'executing';
    case 'error':
      return 'error';
    default:
      return 'idle';
  }
}

export function shownScenario(context: FlowContext): RosterItem | null {
  if (context.scenarioId === null) return null;
  return context.roster.items.find((item) => item.id === context.scenarioId) ?? null;
}

type Translate = (key: string, options?: Record<string, unknown>) => string;

export function rosterItemName(item: RosterItem, t: Translate): string {
  if (item.preset) return t(`scenarios.${item.id}.name`, { defaultValue: item.title || t('settings.scenarios_tab.untitled') });
  return item.title || t('settings.scenarios_tab.untitled');
}

// The report both report commands take, from the current view.
export function errorReportOf(context: FlowContext) {
  return {
    errorCode: context.errorCode,
    retryable: context.retryable,
    scenarioId: context.scenarioId,
    scenarioKind: context.scenarioKind,
    processorIndex: context.processorIndex,
    processorCount: context.processorCount,
  };
}

// "m:ss".
export function clockText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}
