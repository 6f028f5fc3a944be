// The model sub-tab: engine line, picker, notices and the active model's capability cards.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { localizeError } from '../../../../lib/errors';
import { get_stt_model_replacement_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { logger } from '../../../../shell/logger';
import { Section } from '../../../../ui/controls';
import type { AudioSubTabProps } from '../subTabs';
import type { AudioTabState } from '../useAudioTab';
import { activateModelPath, switchNote, type SwitchNote } from './activation';
import { capabilityCards } from './capabilities';
import { buildRows, capabilityKey, customId, customPathList, sizeLabel, type ModelRow } from './rows';
import { SpeechModelPicker } from './SpeechModelPicker';

export const SWITCH_NOTE_MS = 8000;

export function ModelSubTab({ props, audio }: { props: AudioSubTabProps; audio: AudioTabState }) {
  const { t, i18n } = useTranslation();
  const { settings, updateSettings } = props;
  const { models, activePath, download } = audio;
  const lists = models.lists;
  const [activatingId, setActivatingId] = useState<string | null>(null);
  const [activationError, setActivationError] = useState('');
  const [note, setNote] = useState<SwitchNote | null>(null);
  const [replacement, setReplacement] = useState<string | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const listsRef = useRef(lists);
  listsRef.current = lists;
  const activeRef = useRef(activePath);
  activeRef.current = activePath;

  const activate = useCallback(
    async (modelId: string, path: string, capKey: string, name?: string) => {
      setActivatingId(modelId);
      setActivationError('');
      const previous = activeRef.current;
      try {
        const saved = await activateModelPath(path, { flushSave: latest.current.flushSave, settings: () => latest.current.settings, scenarios: () => latest.current.scenarios });
        if (saved) setNote(switchNote(previous, path, capKey, listsRef.current, latest.current.settings, name));
      } catch (e) {
        setActivationError(t('settings.audio.model_picker.activation_error', { error: localizeError(errorText(e), t) }));
      } finally {
        setActivatingId(null);
      }
    },
    [t],
  );

  const downloadThenActivate = useCallback(
    async (modelId: string) => {
      const name = listsRef.current.catalog.find((e) => e.id === modelId)?.name;
      const path = await audio.startDownload(modelId);
      if (path) await activate(modelId, path, modelId, name);
    },
    [audio, activate],
  );

  const onChoose = (row: ModelRow, outcome: 'activate' | 'download') => {
    if (row.kind === 'catalog') audio.setSelectedId(row.id);
    if (outcome === 'download') void downloadThenActivate(row.id);
    else void activate(row.id, row.path, capabilityKey(row), row.entry?.name || row.name);
  };

  // Outdated model: asked again whenever the active path changes.
  useEffect(() => {
    setReplacement(null);
    if (!activePath) return undefined;
    let live = true;
    get_stt_model_replacement_cmd(activePath)
      .then((id) => live && setReplacement(typeof id === 'string' && id !== '' ? id : null))
      .catch((e: unknown) => logger.warn(`[models] replacement lookup failed: ${errorText(e)}`));
    return () => {
      live = false;
    };
  }, [activePath]);
  const replacementEntry = replacement ? lists.catalog.find((e) => e.id === replacement) ?? null : null;
  const runOutdated = () => {
    if (!replacementEntry) return;
    const installed = lists.installed.find((m) => m.id === replacementEntry.id);
    if (installed) void activate(replacementEntry.id, installed.path, replacementEntry.id, replacementEntry.name);
    else void downloadThenActivate(replacementEntry.id);
  };

  // The note shows once the saved configuration names the new path, for 8 s from then.
  const noteShown = note !== null && activatingId === null && activePath === note.path;
  useEffect(() => {
    if (!noteShown) return undefined;
    const timer = setTimeout(() => setNote(null), SWITCH_NOTE_MS);
    return () => clearTimeout(timer);
  }, [noteShown]);

  const useCustom = (folder: string) => {
    const paths = customPathList([...latest.current.settings.sttCustomModelPaths, activeRef.current], folder, listsRef.current);
    updateSettings({ sttModelPath: { kind: 'configured', path: folder }, sttCustomModelPaths: paths });
    void activate(customId(folder), folder, customId(folder).slice('custom-'.length));
  };
  const forget = (path: string) => updateSettings((current) => ({ sttCustomModelPaths: current.sttCustomModelPaths.filter((p) => p !== path) }));

  const rows = buildRows(lists, settings.sttCustomModelPaths, activePath, i18n.language || 'ru');
  const activeRow = rows.find((r) => activePath !== '' && r.path === activePath) ?? null;
  const activeCaps = activeRow ? lists.capabilities[capabilityKey(activeRow)] ?? null : null;
  const termHints = activeCaps?.term_hints ?? 'unverified';
  const downloadError = download.error || models.error;

  return (
    <div className="audio-model-subtab" data-testid="audio-model">
      <Section title={t('settings.audio.section_stt')}>
        <div className="audio-engine-line" data-testid="audio-engine-line">
          <span>CrispASR</span>
          {/* Speech runs on the CPU on this platform, whatever device name the engine reports. */}
          {audio.device !== null && <span className="kt-muted"> · {t('settings.audio.stt_cpu_only')}</span>}
        </div>
        <SpeechModelPicker
          lists={lists}
          customPaths={settings.sttCustomModelPaths}
          activePath={activePath}
          selectedId={audio.selectedId}
          downloadingId={download.modelId}
          progress={download.progress}
          stopping={download.stopping}
          activatingId={activatingId}
          onChoose={onChoose}
          onStop={audio.stopDownload}
          onUpdate={(row) => void downloadThenActivate(row.id)}
          onForget={forget}
          onUseCustom={useCustom}
          onTest={audio.runTest}
          testing={audio.test.state === 'running'}
          downloadError={downloadError ? localizeError(downloadError, t) : ''}
          activationError={activationError}
        />
        {replacementEntry && download.modelId === null && activatingId === null && (
          <div className="kt-notice kt-notice-warning" role="alert" data-testid="model-outdated">
            <span>{t('settings.audio.model_outdated', { model: replacementEntry.name || replacementEntry.id })}</span>
            <button type="button" className="kt-button kt-button-sm" data-testid="model-outdated-action" onClick={runOutdated}>
              {t('settings.audio.model_outdated_action')}
            </button>
          </div>
        )}
        <TestLine test={audio.test} />
        {termHints === 'unsupported' && activeRow && <div className="kt-muted" data-testid="model-biasing-inline">{t('settings.audio.stt_biasing_incompatible_inline')}</div>}
        {termHints === 'unverified' && activeRow && <div className="kt-muted" data-testid="model-biasing-inline">{t('settings.audio.stt_biasing_unverified_inline')}</div>}
      </Section>
      <Section title={t('settings.audio.section_capabilities')}>
        {activeRow && (
          <div className="audio-capabilities-model">
            <strong>{activeRow.entry?.name || activeRow.name}</strong>
            {activeRow.entry && sizeLabel(activeRow.entry) && <span className="audio-model-chip">{sizeLabel(activeRow.entry)}</span>}
          </div>
        )}
        <div className="audio-capability-cards" data-testid="capability-cards">
          {capabilityCards(activeCaps).map((card) => (
            <div key={card.capability} className={`audio-capability-card audio-capability-${card.tone}`} data-testid={`capability-${card.capability}`} data-state={card.state}>
              <div className="audio-capability-title">{t(`settings.audio.capability.${card.capability}`)}</div>
              <div className="audio-capability-label">{t(`settings.audio.capability_detail.${card.capability}.${card.state}.label`)}</div>
              <div className="audio-capability-description">{t(`settings.audio.capability_detail.${card.capability}.${card.state}.description`)}</div>
            </div>
          ))}
        </div>
      </Section>
      {noteShown && note && (
        <div className="kt-notice" role="status" data-testid="model-switch-note">
          <span>{note.lost.length > 0 ? t('settings.audio.model_switched_lost', { model: note.name, list: note.lost.map((k) => t(k)).join(', ') }) : t('settings.audio.model_switched', { model: note.name })}</span>
          <button
            type="button"
            className="kt-button kt-button-sm"
            data-testid="model-switch-undo"
            onClick={() => {
              const back = note;
              setNote(null);
              void activate(back.previousId, back.previousPath, back.previousId.startsWith('custom-') ? back.previousId.slice('custom-'.length) : back.previousId, back.previousName);
            }}
          >
            {t('settings.audio.model_switch_undo', { model: note.previousName })}
          </button>
        </div>
      )}
    </div>
  );
}

function TestLine({ test }: { test: AudioTabState['test'] }) {
  const { t } = useTranslation();
  if (test.state === 'running') return <div className="kt-muted" data-testid="model-test-result" data-state="running">{t('settings.audio.testing')}</div>;
  if (test.state === 'ok') return <div className="audio-ok" data-testid="model-test-result" data-state="ok">{t('settings.audio.model_works')}</div>;
  if (test.state === 'failed')
    return (
      <div className="audio-error" role="alert" data-testid="model-test-result" data-state="failed">
        {t('settings.audio.error')}: {localizeError(test.error, t)}
      </div>
    );
  return null;
}
