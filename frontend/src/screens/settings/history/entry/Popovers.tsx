// The entry view's popovers and the take-over dialog: running a scenario on a recognition,
// transcribing the audio again, and making a recognition's options the speech settings.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';
import { localizeError } from '../../../../lib/errors';
import { asObject, isText } from '../../../../lib/json';
import { type ProviderRecord } from '../../../../lib/settings';
import { download_stt_model_cmd, get_saved_provider_models, history_apply_as_defaults, history_defaults_diff, history_retranscribe, history_run_scenario, history_scenarios_for } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { Button, InfoTip } from '../../../../ui/controls';
import { Picker, type PickerPage } from '../../../../ui/Picker';
import type { FlushSave } from '../../frame';
import { ConfirmDialog } from '../ConfirmDialog';
import { modelName } from './marks';
import { letterFor, recognitionLabel, usable, type Entry, type Recognition } from './model';
import type { ModelLists } from './useEntry';

// A popover or menu that closes on a press outside it (its anchor aside, whose own click toggles
// it) or on Escape.
export function useDismiss(box: RefObject<HTMLElement | null>, onClose: () => void) {
  useEffect(() => {
    const press = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node) && !(e.target as Element).closest?.('[data-popover-anchor]')) onClose();
    };
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    document.addEventListener('pointerdown', press);
    document.addEventListener('keydown', key);
    return () => {
      document.removeEventListener('pointerdown', press);
      document.removeEventListener('keydown', key);
    };
  }, [box, onClose]);
}

// A popover that closes on a press outside it or on Escape.
export function Popover({ title, onClose, children, testId }: { title: string; onClose: () => void; children: ReactNode; testId: string }) {
  const box = useRef<HTMLDivElement>(null);
  useDismiss(box, onClose);
  return (
    <div ref={box} className="kt-hist-popover" role="dialog" aria-label={title} data-testid={testId}>
      <h4>{title}</h4>
      {children}
    </div>
  );
}

interface ScenarioOption {
  scenarioId: string;
  title: string;
  providerLabel: string | null;
  available: boolean;
  reasonCode: string | null;
}

function readOptions(v: unknown): ScenarioOption[] {
  return (Array.isArray(v) ? v : []).map(asObject).filter((o) => isText(o.scenarioId)).map((o) => ({
    scenarioId: o.scenarioId as string,
    title: isText(o.title) ? o.title : '',
    providerLabel: isText(o.providerLabel) ? o.providerLabel : null,
    available: o.available === true,
    reasonCode: isText(o.reasonCode) ? o.reasonCode : null,
  }));
}

export function ApplyPopover({ entry, lists, providers, preset, onClose, onStarted }: {
  entry: Entry;
  lists: ModelLists;
  providers: ProviderRecord[];
  preset: { recognitionId: string | null; scenarioId: string | null };
  onClose: () => void;
  onStarted: (runId: string) => void;
}) {
  const { t } = useTranslation();
  const inputs = entry.recognitions.filter(usable);
  const [input, setInput] = useState<string | null>(preset.recognitionId ?? inputs.at(-1)?.id ?? null);
  const [providerId, setProviderId] = useState<string>('');
  const [model, setModel] = useState('');
  const [options, setOptions] = useState<{ key: string; list: ScenarioOption[] } | null>(null);
  const [choice, setChoice] = useState<string | null>(preset.scenarioId);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const key = `${input ?? ''}\u0000${providerId}`;

  useEffect(() => {
    let live = true;
    setOptions(null);
    history_scenarios_for({ entryId: entry.id, recognitionId: input, providerId: providerId || null }).then(
      (v) => {
        if (!live) return;
        const list = readOptions(v);
        setOptions({ key, list });
        setChoice((c) => (list.some((o) => o.available && o.scenarioId === c) ? c : (list.find((o) => o.available)?.scenarioId ?? null)));
        setError(null);
      },
      (e: unknown) => live && setError(localizeError(errorText(e), t)),
    );
    return () => {
      live = false;
    };
  }, [entry.id, input, providerId]);

  // The provider's saved models, page by page, as the AI tab lists them.
  const loadModels = async (cursor: string | null): Promise<PickerPage> => {
    const page = asObject(await get_saved_provider_models({ providerId, cursor }));
    const items = Array.isArray(page.items) ? page.items.filter(isText) : [];
    return { items: items.map((m) => ({ key: m, label: m })), nextCursor: isText(page.nextCursor) ? page.nextCursor : null };
  };

  const provider = providers.find((p) => p.id === providerId) ?? null;
  const chosen = options?.list.find((o) => o.scenarioId === choice) ?? null;
  let note = t('settings.history.apply.note');
  if (provider && model) note = t('settings.history.apply.note_override', { provider: provider.name || provider.id, model });
  else if (provider) note = t('settings.history.apply.note_model_required');
  else if (chosen?.providerLabel) note = t('settings.history.apply.note_provider', { provider: chosen.providerLabel });
  const canRun = chosen !== null && chosen.available && options?.key === key && !running && (!provider || model.trim() !== '');

  const run = () => {
    if (!chosen) return;
    setRunning(true);
    history_run_scenario({ entryId: entry.id, recognitionId: input, scenarioId: chosen.scenarioId, providerId: provider ? provider.id : null, model: provider ? model.trim() : null }).then(
      (v) => {
        setRunning(false);
        const runId = asObject(v).runId;
        if (isText(runId)) onStarted(runId);
        onClose();
      },
      (e: unknown) => {
        setRunning(false);
        setError(localizeError(errorText(e), t));
      },
    );
  };

  const ok = options?.list.filter((o) => o.available) ?? [];
  const off = options?.list.filter((o) => !o.available) ?? [];
  return (
    <Popover title={t('settings.history.apply.title')} onClose={onClose} testId="history-apply">
      <label className="kt-field">
        <span>{t('settings.history.apply.input')}</span>
        {inputs.length > 1 ? (
          <select className="kt-select" value={input ?? ''} onChange={(e) => setInput(e.target.value)} data-testid="history-apply-input">
            {inputs.map((r) => (
              <option key={r.id} value={r.id}>
                {recognitionLabel(entry, r, lists.names, t, true)}
              </option>
            ))}
          </select>
        ) : (
          <span>{inputs[0] ? recognitionLabel(entry, inputs[0], lists.names, t, true) : t('settings.history.apply.no_input')}</span>
        )}
      </label>
      <label className="kt-field">
        <span>{t('settings.history.apply.provider')}</span>
        <select
          className="kt-select"
          value={providerId}
          data-testid="history-apply-provider"
          onChange={(e) => {
            const next = providers.find((p) => p.id === e.target.value);
            setProviderId(e.target.value);
            setModel(next?.defaultModel ?? '');
          }}
        >
          <option value="">{t('settings.history.apply.scenario_provider')}</option>
          {providers.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name || p.id}
            </option>
          ))}
        </select>
      </label>
      {provider && (
        <label className="kt-field">
          <span>{t('settings.history.apply.model')}</span>
          <Picker value={model} onChange={setModel} loadPage={loadModels} cacheKey={`history-apply-models-${provider.id}`} filterable placeholder={provider.defaultModel || t('settings.history.apply.default_model')} label={t('settings.history.apply.model')} />
          <input className="kt-input" value={model} aria-label={t('settings.history.apply.model')} placeholder={provider.defaultModel || t('settings.history.apply.default_model')} onChange={(e) => setModel(e.target.value)} data-testid="history-apply-model" />
        </label>
      )}
      <div className="kt-hist-apply-list" role="radiogroup" aria-label={t('settings.history.apply.title')}>
        {options && options.list.length === 0 && <p>{t('settings.history.apply.none')}</p>}
        {ok.length > 0 && <div className="kt-hist-group">{t('settings.history.apply.group_ok')}</div>}
        {ok.map((o) => (
          <label key={o.scenarioId} className="kt-hist-choice">
            <input type="radio" name="history-apply-scenario" checked={choice === o.scenarioId} onChange={() => setChoice(o.scenarioId)} data-testid={`history-apply-scenario-${o.scenarioId}`} />
            <span>{o.title}</span>
            {o.providerLabel && <span className="kt-muted">{o.providerLabel}</span>}
          </label>
        ))}
        {off.length > 0 && <div className="kt-hist-group">{t('settings.history.apply.group_off')}</div>}
        {off.map((o) => {
          const reason = (o.reasonCode ?? '').split('.').at(-1) ?? '';
          return (
            <label key={o.scenarioId} className="kt-hist-choice kt-hist-choice-off">
              <input type="radio" disabled />
              <span>{o.title}</span>
              <span className="kt-muted">{t(`settings.history.apply.reason.${reason}`, { defaultValue: o.reasonCode ?? '' })}</span>
            </label>
          );
        })}
      </div>
      <p className={error ? 'kt-hist-alert' : 'kt-muted'} role={error ? 'alert' : undefined}>
        {error ?? note}
      </p>
      <Button variant="primary" disabled={!canRun} loading={running} onClick={run} data-testid="history-apply-run">
        {t('settings.history.apply.run')}
      </Button>
    </Popover>
  );
}

export interface RetxParams {
  modelId: string;
  language: string;
  decodeSpeed: number;
  decodeMode: string;
  hints: boolean;
  enhancement: boolean;
  vad: boolean;
  chunking: boolean;
  postprocess: boolean;
}

export function paramsOf(r: Recognition | null): RetxParams {
  const p = r?.params;
  return {
    modelId: p?.modelId ?? '',
    language: p?.language ?? 'auto',
    decodeSpeed: p?.decodeSpeed ?? 0,
    decodeMode: p?.decodeMode ?? 'segmented',
    hints: p?.hints ?? false,
    enhancement: p?.enhancement ?? false,
    vad: p?.vad ?? true,
    chunking: p?.chunking ?? true,
    postprocess: p?.itnApplied ?? true,
  };
}

const CAPABILITY: Partial<Record<keyof RetxParams, string>> = { language: 'speech_language', hints: 'term_hints', chunking: 'long_audio_chunking', decodeSpeed: 'decode_speed' };

function unsupported(lists: ModelLists, modelId: string, field: keyof RetxParams): boolean {
  const name = CAPABILITY[field];
  if (!name) return false;
  const caps = asObject(lists.capabilities[modelId]);
  const value = caps[name];
  const state = isText(value) ? value : asObject(value).state;
  return state === 'unsupported';
}

// The language of a model that hears only one: there is nothing to detect.
export function onlyLanguage(lists: ModelLists, modelId: string): string | null {
  const languages = lists.catalog.find((m) => m.id === modelId)?.languages ?? [];
  return languages.length === 1 ? languages[0]!.toLowerCase() : null;
}

export function RetranscribePopover({ entry, shown, lists, reloadModels, onClose, onStarted }: { entry: Entry; shown: Recognition | null; lists: ModelLists; reloadModels: () => void; onClose: () => void; onStarted: (recognitionId: string) => void }) {
  const { t } = useTranslation();
  const first = paramsOf(entry.recognitions[0] ?? null);
  const [params, setParams] = useState<RetxParams>(() => paramsOf(shown));
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const installed = lists.installed.has(params.modelId);
  const differs = (Object.keys(first) as (keyof RetxParams)[]).some((k) => first[k] !== params[k]);
  const set = <K extends keyof RetxParams>(k: K, v: RetxParams[K]) => setParams((p) => ({ ...p, [k]: v }));
  const ids = [...new Set([...lists.catalog.map((m) => m.id), ...lists.installed, params.modelId, first.modelId])].filter((id) => id !== '');
  const model = modelName({ modelId: params.modelId, modelName: shown?.params.modelName }, lists.names);
  const only = onlyLanguage(lists, params.modelId);
  const language = only ?? params.language;
  const field = (k: keyof RetxParams, label: string, control: ReactNode, extra?: ReactNode) => {
    const off = unsupported(lists, params.modelId, k);
    return (
      <label className={`kt-hist-retx-field${off ? ' kt-row-disabled' : ''}`} title={off ? t('settings.history.retx.unsupported', { model }) : undefined}>
        <span>
          {label}
          {first[k] !== params[k] && (
            <span className="kt-hist-changed" title={t('settings.history.retx.changed')}>
              ●
            </span>
          )}
          {extra}
        </span>
        <fieldset disabled={off}>{control}</fieldset>
      </label>
    );
  };
  const check = (k: 'hints' | 'enhancement' | 'vad' | 'chunking' | 'postprocess') => <input type="checkbox" checked={params[k]} onChange={(e) => set(k, e.target.checked)} data-testid={`history-retx-${k}`} />;
  const run = () => {
    setRunning(true);
    history_retranscribe(entry.id, { modelId: params.modelId, language, decodeSpeed: params.decodeSpeed, decodeMode: params.decodeMode, hints: params.hints, enhancement: params.enhancement, vad: params.vad, chunking: params.chunking, postprocess: params.postprocess }).then(
      (v) => {
        setRunning(false);
        const id = asObject(v).recognitionId;
        if (isText(id)) onStarted(id);
        onClose();
      },
      (e: unknown) => {
        setRunning(false);
        setError(localizeError(errorText(e), t));
      },
    );
  };
  const download = () => {
    setDownloading(true);
    download_stt_model_cmd(params.modelId)
      .then(
        () => reloadModels(),
        (e: unknown) => setError(localizeError(errorText(e), t)),
      )
      .finally(() => setDownloading(false));
  };
  const once = <span className="kt-muted"> · {t('settings.history.retx.once')}</span>;
  return (
    <Popover title={t('settings.history.retx.title')} onClose={onClose} testId="history-retx">
      <p className="kt-muted">{t('settings.history.retx.subtitle')}</p>
      {field(
        'modelId',
        t('settings.history.retx.model'),
        <select className="kt-select" value={params.modelId} onChange={(e) => set('modelId', e.target.value)} data-testid="history-retx-model">
          {ids.map((id) => (
            <option key={id} value={id}>
              {modelName({ modelId: id, modelName: id === first.modelId ? entry.recognitions[0]?.params.modelName : null }, lists.names)}
              {lists.installed.has(id) ? '' : ` · ${t('settings.history.retx.not_installed')}`}
            </option>
          ))}
        </select>,
      )}
      {params.modelId !== first.modelId && <p className="kt-muted">{t('settings.history.retx.recorded_with', { model: modelName(entry.recognitions[0]?.params, lists.names) })}</p>}
      {!installed && (
        <Button size="sm" loading={downloading} onClick={download} data-testid="history-retx-download">
          {downloading ? t('settings.history.retx.downloading') : t('settings.history.retx.download')}
        </Button>
      )}
      {field(
        'language',
        t('settings.history.retx.language'),
        <select className="kt-select" value={language} onChange={(e) => set('language', e.target.value)} data-testid="history-retx-language">
          {only === null && <option value="auto">{t('settings.history.retx.language_auto')}</option>}
          {(only === null || only === 'ru') && <option value="ru">{t('settings.history.retx.language_ru')}</option>}
          {(only === null || only === 'en') && <option value="en">{t('settings.history.retx.language_en')}</option>}
          {only !== null && only !== 'ru' && only !== 'en' && <option value={only}>{only.toUpperCase()}</option>}
        </select>,
      )}
      {field('hints', t('settings.history.retx.hints'), check('hints'), <InfoTip>{t('settings.history.retx.hints_info')}</InfoTip>)}
      {field('enhancement', t('settings.history.retx.enhancement'), check('enhancement'))}
      {field(
        'decodeMode',
        t('settings.history.retx.decode_mode'),
        <select className="kt-select" value={params.decodeMode} onChange={(e) => set('decodeMode', e.target.value)} data-testid="history-retx-decode-mode">
          <option value="segmented">{t('settings.history.retx.decode_segmented')}</option>
          <option value="full_buffer">{t('settings.history.retx.decode_full_buffer')}</option>
        </select>,
      )}
      {field('vad', t('settings.history.retx.vad'), check('vad'), once)}
      {field('chunking', t('settings.history.retx.chunking'), check('chunking'), <>{once}<InfoTip>{t('settings.history.retx.chunking_info')}</InfoTip></>)}
      {field(
        'decodeSpeed',
        t('settings.history.retx.beam'),
        <span className="kt-hist-beam">
          <input type="range" min={0} max={3} step={1} value={params.decodeSpeed} onChange={(e) => set('decodeSpeed', Number(e.target.value))} data-testid="history-retx-beam" />
          <span className="kt-hist-beam-value" data-testid="history-retx-beam-value">{params.decodeSpeed === 0 ? t('settings.history.retx.beam_greedy') : t('settings.history.retx.beam_value', { value: params.decodeSpeed + 1 })}</span>
        </span>,
      )}
      {field('postprocess', t('settings.history.retx.postprocess'), check('postprocess'), once)}
      <p className={error ? 'kt-hist-alert' : 'kt-muted'} role={error ? 'alert' : undefined}>
        {error ?? (!installed ? t('settings.history.retx.note_download') : differs ? t('settings.history.retx.note_changed') : t('settings.history.retx.note'))}
      </p>
      <div className="kt-hist-dialog-buttons">
        <Button size="sm" disabled={!differs} onClick={() => setParams(first)} data-testid="history-retx-as-recorded">
          {t('settings.history.retx.as_recorded')}
        </Button>
        <Button size="sm" onClick={onClose}>
          {t('settings.history.dialog.cancel')}
        </Button>
        <Button size="sm" variant="primary" disabled={!installed || running} loading={running} onClick={run} data-testid="history-retx-run">
          {t('settings.history.retx.run')}
        </Button>
      </div>
    </Popover>
  );
}

interface SettingDiff {
  field: string;
  from: string;
  to: string;
}


// The application's save of the new defaults announces the configuration, which the settings
// window takes over as saved: nothing is handed on from here, so nothing is saved twice.
export function DefaultsDialog({ entry, recognition, lists, flushSave, onClose }: { entry: Entry; recognition: Recognition; lists: ModelLists; flushSave: FlushSave; onClose: () => void }) {
  const { t } = useTranslation();
  const [rows, setRows] = useState<SettingDiff[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const letter = letterFor(entry, recognition.id);
  useEffect(() => {
    let live = true;
    flushSave().then((saved) => {
      if (!live) return;
      if (!saved) {
        setError(t('settings.footer.save_failed'));
        return;
      }
      history_defaults_diff(entry.id, recognition.id).then(
        (v) => {
          if (!live) return;
          setRows((Array.isArray(v) ? v : []).map(asObject).filter((r) => isText(r.field)).map((r) => ({ field: r.field as string, from: String(r.from ?? ''), to: String(r.to ?? '') })));
        },
        (e: unknown) => live && setError(localizeError(errorText(e), t)),
      );
    });
    return () => {
      live = false;
    };
  }, [entry.id, recognition.id]);

  const value = (field: string, v: string) => {
    if (field === 'model') return modelName({ modelId: v }, lists.names);
    if (field === 'decodeMode') return t(v === 'full_buffer' ? 'settings.history.retx.decode_full_buffer' : 'settings.history.retx.decode_segmented');
    if (v === 'true') return t('settings.history.defaults.on');
    if (v === 'false') return t('settings.history.defaults.off');
    return v;
  };
  const confirm = () => {
    if (!rows) return;
    setBusy(true);
    history_apply_as_defaults(entry.id, recognition.id, rows).then(
      () => onClose(),
      (e: unknown) => {
        setBusy(false);
        setError(localizeError(errorText(e), t));
      },
    );
  };
  const same = rows !== null && rows.length === 0;
  const oneOff = !recognition.params.vad || !recognition.params.itnApplied || !recognition.params.dictionaryApplied;
  return (
    <ConfirmDialog
      title={t('settings.history.defaults.title')}
      cancelLabel={same ? t('settings.history.defaults.close') : t('settings.history.dialog.cancel')}
      confirmLabel={same || rows === null ? undefined : t('settings.history.defaults.confirm')}
      danger={false}
      busy={busy}
      error={error}
      onCancel={onClose}
      onConfirm={confirm}
      testId="history-defaults"
    >
      {rows === null && !error && <span className="kt-spinner" aria-hidden="true" />}
      {same && <p>{t('settings.history.defaults.same', { letter })}</p>}
      {rows && rows.length > 0 && (
        <>
          <ul className="kt-hist-defaults">
            {rows.map((r) => (
              <li key={r.field}>
                {t(`settings.history.defaults.field_${r.field}`)}: {value(r.field, r.from)} → <b>{value(r.field, r.to)}</b>
              </li>
            ))}
          </ul>
          <p>{t('settings.history.defaults.note')}</p>
          {oneOff && <p className="kt-muted">{t('settings.history.defaults.one_off')}</p>}
        </>
      )}
    </ConfirmDialog>
  );
}
