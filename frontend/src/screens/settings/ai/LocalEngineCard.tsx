// The local engine's card body: which server program runs, the model picker with downloads, the
// unload time and context size, the memory panel, the answer guard and the check footer.
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { ProviderRecord, Settings } from '../../../lib/settings';
import { Button } from '../../../ui/controls';
import type { FlushSave, UpdateSettings } from '../frame';
import { checks } from './drafts';
import { closedPicker, rowChip, type EngineRow } from './engineModels';
import { breakdown, checkLabel, contextChoices, contextHint, engineState, gb, memoryBar, memoryLegend, memoryVerdict, type ChosenModel, type MemorySnapshot } from './memory';
import { AnswerGuard, CheckMessage, RetriesAndTimeout } from './ProviderCard';
import { LOCAL_ENGINE_ID, typedUnloadSecs } from './rules';
import { useLocalEngine } from './useLocalEngine';

const K = 'settings.ai.local_engine';

function Program({ snapshot }: { snapshot: MemorySnapshot | null }) {
  const { t } = useTranslation();
  if (!snapshot) return null;
  const program = snapshot.program;
  if (!program) {
    return (
      <div className="kt-notice kt-notice-warning" data-testid="ai-engine-program" data-source="none">
        <div>{t(`${K}.program.missing`)}</div>
        <div className="kt-muted">{t(`${K}.program.missing_hint`)}</div>
      </div>
    );
  }
  return (
    <div className="kt-ai-program kt-muted" data-testid="ai-engine-program" data-source={program.source}>
      {t(program.source === 'shipped' ? `${K}.program.shipped` : `${K}.program.llama_cpp`, { path: program.path })}
    </div>
  );
}

function ModelRow({ row, engine }: { row: EngineRow; engine: ReturnType<typeof useLocalEngine> }) {
  const { t } = useTranslation();
  const chip = rowChip(row);
  const d = row.download;
  const chipText =
    chip === 'verifying'
      ? t(`${K}.verifying_progress`, { percent: Math.round(d?.progress ?? 0) })
      : chip === 'downloading'
        ? `${t(`${K}.status_downloading`, { progress: Math.round(d?.progress ?? 0) })} · ${t(`${K}.memory.gb`, { value: gb((d?.totalBytes ?? 0) / (1024 * 1024)) })}`
        : chip === 'using'
          ? t(`${K}.using`)
          : chip === 'update'
            ? t(`${K}.status_update_available`)
            : chip === 'downloaded'
              ? t(`${K}.status_downloaded`)
              : t(`${K}.status_not_downloaded`);
  const second = row.localOnly
    ? row.id
    : [row.contextLength !== null ? t(`${K}.context_length`, { count: row.contextLength }) : null, row.minRamGb !== null ? t(`${K}.min_ram`, { gb: row.minRamGb }) : null].filter(Boolean).join(' · ');
  return (
    <li className="kt-ai-model" aria-selected={row.selected} data-testid={`ai-engine-model-${row.id}`} data-chip={chip}>
      <button type="button" className="kt-ai-model-main" onClick={() => engine.pick(row)}>
        <span className="kt-ai-model-name">
          {row.name}
          {row.recommended && <span className="kt-badge">{t(`${K}.recommended_badge`)}</span>}
        </span>
        <span className="kt-muted">{row.localOnly ? t(`${K}.installed_locally`) : row.description}</span>
        {second && <span className="kt-muted kt-ai-model-second">{second}</span>}
      </button>
      <span className={`kt-badge kt-ai-chip kt-ai-chip-${chip}`}>{chipText}</span>
      {d && (
        <Button size="sm" variant="ghost" disabled={d.stopping} data-testid={`ai-engine-stop-${row.id}`} onClick={() => void engine.stopDownload(row.id)}>
          {d.stopping ? t(`${K}.stopping`) : t(`${K}.stop`)}
        </Button>
      )}
      {!d && chip === 'update' && (
        <Button size="sm" variant="ghost" onClick={() => engine.update(row)}>
          {t(`${K}.update`)}
        </Button>
      )}
      {d && chip === 'downloading' && (
        <span className="kt-ai-progress" role="progressbar" aria-valuenow={Math.round(d.progress)} aria-valuemin={0} aria-valuemax={100}>
          <span style={{ width: `${Math.min(100, Math.max(0, d.progress))}%` }} />
        </span>
      )}
    </li>
  );
}

function ModelPicker({ engine }: { engine: ReturnType<typeof useLocalEngine> }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const shown = closedPicker(engine.rows, engine.selected);
  return (
    <div className="kt-ai-engine-models">
      <div className="kt-ai-engine-models-head">
        <button type="button" className="kt-button kt-picker-button" aria-expanded={open} data-testid="ai-engine-picker" onClick={() => setOpen(!open)}>
          {shown.main ?? t(`${K}.no_model`)}
          {shown.downloading && <span className="kt-muted"> · {shown.downloading}</span>}
        </button>
        <button type="button" className="kt-link" onClick={() => void engine.openFolder()}>
          {t('common.open_models_folder')}
        </button>
      </div>
      {engine.listError && <div className="kt-ai-error-text">{engine.listError}</div>}
      {engine.downloadError && <div className="kt-ai-error-text" data-testid="ai-engine-download-error">{engine.downloadError}</div>}
      {open && engine.catalogEmpty && engine.rows.length === 0 && <div className="kt-muted">{t(`${K}.catalog_empty`)}</div>}
      {open && (
        <ul className="kt-ai-model-list" role="listbox">
          {engine.rows.map((row) => (
            <ModelRow key={row.id} row={row} engine={engine} />
          ))}
        </ul>
      )}
    </div>
  );
}

function MemoryPanel({ snapshot, chosen, askedFor }: { snapshot: MemorySnapshot; chosen: ChosenModel; askedFor: string | null }) {
  const { t } = useTranslation();
  const bar = memoryBar(snapshot);
  const legend = memoryLegend(snapshot, t);
  const verdict = memoryVerdict(snapshot, t, chosen, askedFor);
  const tip = breakdown(snapshot, t, snapshot.engine ? 'measured' : 'estimate') ?? undefined;
  return (
    <div className="kt-ai-memory" data-testid="ai-memory-panel">
      <div className="kt-ai-memory-head" title={tip}>
        <strong>{t(`${K}.memory.title`)}</strong>
        <span className="kt-muted">{t(`${K}.memory.ram_total`, { gb: gb(snapshot.system.totalMib) })}</span>
        {snapshot.system.pressure !== 'unknown' && <span className={`kt-badge kt-ai-pressure-${snapshot.system.pressure}`}>{t(`${K}.memory.pressure.${snapshot.system.pressure}`)}</span>}
      </div>
      <div className="kt-ai-bar" data-testid="ai-memory-bar">
        <span className="kt-ai-bar-others" style={{ width: `${bar.others}%` }} />
        <span className="kt-ai-bar-engine" style={{ width: `${bar.engine}%` }} />
        <span className={`kt-ai-bar-extra${bar.extraDanger ? ' kt-ai-bar-danger' : ''}`} style={{ width: `${bar.extra}%` }} />
        {bar.limitAt !== null && (
          <span className="kt-ai-bar-limit" style={{ left: `${bar.limitAt}%` }} title={t(`${K}.memory.gpu_limit`, { gb: gb(snapshot.system.gpuLimitMib ?? 0) })} />
        )}
      </div>
      <ul className="kt-ai-legend">
        {legend.map((item) => (
          <li key={item.kind} className={`kt-ai-legend-${item.kind}`}>
            {item.text}
          </li>
        ))}
      </ul>
      <div className={`kt-ai-verdict kt-ai-verdict-${verdict.tone}`} data-testid="ai-memory-verdict" data-tone={verdict.tone}>
        <div>{verdict.text}</div>
        {verdict.detail && <div className="kt-muted">{verdict.detail}</div>}
      </div>
    </div>
  );
}

export function LocalEngineCard({ provider, settings, updateSettings, flushSave, edit }: { provider: ProviderRecord; settings: Settings; updateSettings: UpdateSettings; flushSave: FlushSave; edit: (change: Partial<ProviderRecord>) => void }) {
  const { t } = useTranslation();
  const engine = useLocalEngine({ settings, updateSettings, flushSave });
  const snapshot = engine.snapshot;
  const check = checks.check(LOCAL_ENGINE_ID);
  const pending = check?.status === 'pending';
  const hint = contextHint(snapshot, t);
  const state = engineState(snapshot, settings.llmIdleUnloadSecs, t, engine.chosen);
  const restart = checkLabel(snapshot) === 'restart';
  // The engine's own state replaces a plain success once a snapshot tells it.
  const shownCheck = check && (check.status !== 'success' || !state) ? check : null;
  return (
    <div className="kt-ai-body" data-testid={`ai-card-body-${LOCAL_ENGINE_ID}`}>
      <Program snapshot={snapshot} />
      <ModelPicker engine={engine} />
      {/* The engine's state and its check come right under the model: at the card's end, under
          the parameters, the memory panel and the answer check, they were below the window's edge. */}
      <div className="kt-ai-footer kt-ai-engine-status">
        {shownCheck ? (
          <CheckMessage check={shownCheck} fallback="" />
        ) : state ? (
          <span className="kt-ai-engine-state" data-testid="ai-check-status" data-status="engine">
            <span>{state.text}</span>
            <span className="kt-muted">{state.sub}</span>
          </span>
        ) : (
          <span className="kt-muted" data-testid="ai-check-status" data-status="none">
            {t(`${K}.applies_on_restart`)}
          </span>
        )}
        <span className="kt-ai-footer-buttons">
          <Button size="sm" variant={restart ? 'primary' : 'secondary'} data-testid="ai-verify" disabled={pending} onClick={() => void engine.verifyEngine()}>
            {pending ? t('settings.ai.testing') : restart ? t(`${K}.memory.restart`) : t(`${K}.verify`)}
          </Button>
        </span>
      </div>
      <div className="kt-ai-row">
        <div className="kt-ai-row-label">
          <span>{t(`${K}.unload_after`)}</span>
          <span className="kt-row-second">{t(`${K}.unload_hint`)}</span>
        </div>
        <div className="kt-ai-row-control">
          <span className="kt-ai-unit">
            <input className="kt-input kt-ai-number" type="number" min={0} max={86400} step={30} aria-label={t(`${K}.unload_after`)} data-testid="ai-engine-unload" value={settings.llmIdleUnloadSecs} onChange={(e) => updateSettings({ llmIdleUnloadSecs: typedUnloadSecs(e.target.value) })} />
            <span className="kt-muted">{t(`${K}.sec`)}</span>
          </span>
        </div>
      </div>
      <div className="kt-ai-row">
        <div className="kt-ai-row-label">
          <span>{t(`${K}.context_size`)}</span>
          {hint && hint.place !== 'tooltip' && (
            <span className={hint.place === 'danger' ? 'kt-ai-error-text' : 'kt-row-second'} data-testid="ai-engine-context-hint">
              {hint.text}
            </span>
          )}
        </div>
        <div className="kt-ai-row-control">
          <select className="kt-select" aria-label={t(`${K}.context_size`)} data-testid="ai-engine-context" title={hint?.place === 'tooltip' ? hint.text : undefined} value={String(settings.llmContextSize)} onChange={(e) => updateSettings({ llmContextSize: Number(e.target.value) })}>
            {contextChoices(snapshot, settings.llmContextSize, t).map((c) => (
              <option key={c.value} value={String(c.value)}>
                {c.label}
              </option>
            ))}
          </select>
        </div>
      </div>
      <RetriesAndTimeout p={provider} edit={edit} />
      {snapshot && <MemoryPanel snapshot={snapshot} chosen={engine.chosen} askedFor={engine.askedFor} />}
      <AnswerGuard p={provider} settings={settings} updateSettings={updateSettings} />
    </div>
  );
}
