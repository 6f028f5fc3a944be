// The history tab: the diary and the storage view under one header, and the entry view in their
// place while an entry is open. The diary stays mounted meanwhile, so its search, filters and
// scroll position are still there when the entry closes.
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button, PageHeader } from '../../../ui/controls';
import { Segmented } from '../controls';
import type { Settings } from '../../../lib/settings';
import type { SettingsTabProps } from '../frame';
import { DiaryView } from './Diary';
import { EntryView, type EntryNotice } from './entry/EntryView';
import { StorageView } from './Storage';
import { useDiary } from './useHistory';
import './history.css';

type View = 'diary' | 'storage';

const baseName = (path: string) => path.split('/').filter(Boolean).pop() ?? '';

// The user's own model files by the ids recognitions name them with.
export function customModelIds(settings: Settings): string[] {
  const paths = [...settings.sttCustomModelPaths, ...(settings.sttModelPath.kind === 'configured' ? [settings.sttModelPath.path] : [])];
  return [...new Set(paths.map(baseName).filter((n) => n !== '').map((n) => `custom-${n}`))];
}

export function HistoryTab({ settings, updateSettings, flushSave }: SettingsTabProps) {
  const { t } = useTranslation();
  const [view, setView] = useState<View>('diary');
  const [openId, setOpenId] = useState<string | null>(null);
  const [notice, setNotice] = useState<EntryNotice | null>(null);
  const scrollArea = useRef<HTMLDivElement>(null);
  const diary = useDiary(settings.historyEnabled, () => scrollArea.current?.scrollTo?.({ top: 0 }));

  const close = (closing: EntryNotice | null) => {
    setOpenId(null);
    setNotice(closing);
  };

  return (
    <div className="kt-tab-screen kt-hist" data-testid="history-tab">
      {openId !== null && (
        <EntryView
          key={openId}
          entryId={openId}
          providers={settings.providers}
          customModelIds={customModelIds(settings)}
          onClose={close}
          flushSave={flushSave}
        />
      )}
      <div hidden={openId !== null} className="kt-hist-main">
        <PageHeader title={t('settings.tabs.history')}>
          <Segmented<View>
            label={t('settings.history.views_label')}
            value={view}
            testId="history-views"
            choices={[
              { value: 'diary', label: t('settings.history.view_diary') },
              { value: 'storage', label: t('settings.history.view_storage') },
            ]}
            onChange={setView}
          />
        </PageHeader>
        {notice && (
          <div className="kt-hist-notice" role="status" data-testid="history-notice">
            {t(`settings.history.entry.notice.${notice}`)}
            <Button size="sm" variant="ghost" onClick={() => setNotice(null)}>
              {t('settings.history.entry.notice.dismiss')}
            </Button>
          </div>
        )}
        <div hidden={view !== 'diary'}>
          <DiaryView
            diary={diary}
            settings={settings}
            scrollArea={scrollArea}
            onOpen={(id) => {
              setNotice(null);
              setOpenId(id);
            }}
            onEnable={() => updateSettings({ historyEnabled: true })}
          />
        </div>
        {view === 'storage' && <StorageView diary={diary} settings={settings} updateSettings={updateSettings} />}
      </div>
    </div>
  );
}
