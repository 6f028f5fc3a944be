// The audio tab: its sub-tab bar and the shown sub-tab. The model sub-tab is the tab's own; the
// others join through `subTabs.ts` and get the active model kept current.
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { PageHeader, SegmentedTabs } from '../../../ui/controls';
import type { SettingsTabProps } from '../frame';
import { activeSpeechModel } from './activeModel';
import { ModelSubTab } from './model/ModelSubTab';
import { routedSubTab } from './subTabRoute';
import { AUDIO_SUB_TABS, type AudioSubTabDefinition, type AudioSubTabId, type AudioSubTabProps } from './subTabs';
import { useAudioTab } from './useAudioTab';
import './audio.css';

const subTabModules = import.meta.glob<AudioSubTabDefinition>('./*/index.tsx', { eager: true, import: 'subTab' });

const SUB_TABS = Object.values(subTabModules).filter(
  (definition) => definition && typeof definition.Screen === 'function' && definition.id !== ('model' as string),
);

export const SUB_TAB_SCREENS: Partial<Record<AudioSubTabId, AudioSubTabDefinition['Screen']>> = Object.fromEntries(
  SUB_TABS.map((definition) => [definition.id, definition.Screen]),
);

export function AudioTab(props: SettingsTabProps) {
  const { t } = useTranslation();
  const [subTab, setSubTab] = useState<AudioSubTabId>(() => routedSubTab(props.route) ?? 'model');
  const requestId = props.route?.requestId ?? null;
  useEffect(() => {
    const wanted = routedSubTab(props.route);
    if (wanted) setSubTab(wanted);
    // Only a new route switches; the route object itself is the frame's.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [requestId]);
  useEffect(() => () => SUB_TABS.forEach((definition) => definition.leave?.()), []);
  const audio = useAudioTab(props.settings);
  const activeModel = useMemo(
    () => activeSpeechModel(audio.models.lists, props.settings.sttCustomModelPaths, audio.activePath),
    [audio.models.lists, props.settings.sttCustomModelPaths, audio.activePath],
  );
  const subProps: AudioSubTabProps = { ...props, activeModel };
  const Screen = subTab === 'model' ? null : SUB_TAB_SCREENS[subTab];
  return (
    <div className="audio-tab" data-testid="audio-tab" data-subtab={subTab}>
      <PageHeader title={t('settings.tabs.audio')} />
      <nav className="audio-subtabs" aria-label={t('settings.audio.subtabs_label')} data-testid="audio-subtabs">
        <SegmentedTabs items={AUDIO_SUB_TABS.map((id) => ({ id, label: <span data-testid={`audio-subtab-${id}`}>{t(`settings.audio.subtab_${id}`)}</span> }))} value={subTab} onChange={(id) => setSubTab(id as AudioSubTabId)} />
      </nav>
      <div className="audio-subtab-pane" data-testid="audio-subtab-pane" data-subtab={subTab}>
        {subTab === 'model' ? <ModelSubTab props={subProps} audio={audio} /> : Screen ? <Screen {...subProps} /> : null}
      </div>
    </div>
  );
}
