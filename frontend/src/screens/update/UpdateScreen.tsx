import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorCode, localizeError } from '../../lib/errors';
import { useConfig } from '../../shell/config';
import { AccentContext, useTheme } from '../../shell/theme';
import { DragRegion, TrafficLights, useWindowCorners, WindowFrame } from '../../shell/window';
import { Badge, Button } from '../../ui/controls';
import { Markdown } from '../../ui/Markdown';
import { forgetPendingUpdate, progressLine, type ChangelogEntry } from './updateRecords';
import { useUpdateCheck } from './updateCheck';
import { useUpdateWindow } from './useUpdateWindow';
import './update.css';

function Spinner({ label }: { label: string }) {
  return (
    <div className="kt-update-spinner" role="status">
      <span className="kt-spinner" aria-hidden="true" />
      {label}
    </div>
  );
}

function Changelog({ entries }: { entries: ChangelogEntry[] }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState<boolean[]>(() => entries.map((_, i) => i === 0));
  useEffect(() => setOpen(entries.map((_, i) => i === 0)), [entries]);
  const allOpen = open.every(Boolean);
  return (
    <div className="kt-changelog">
      {entries.length >= 2 && (
        <div className="kt-changelog-toolbar">
          <Button variant="ghost" size="sm" onClick={() => setOpen(entries.map(() => !allOpen))}>
            {allOpen ? t('updates.changelog_collapse_all') : t('updates.changelog_expand_all')}
          </Button>
        </div>
      )}
      {entries.map((entry, i) => (
        <details
          key={entry.version}
          open={open[i] ?? false}
          onToggle={(e) => {
            const value = (e.currentTarget as HTMLDetailsElement).open;
            setOpen((previous) => (previous[i] === value ? previous : previous.map((v, j) => (j === i ? value : v))));
          }}
        >
          <summary>
            v{entry.version}
            {entry.date ? ` — ${entry.date}` : ''}
          </summary>
          <Markdown text={entry.notes} />
        </details>
      ))}
    </div>
  );
}

// A program the package manager installed is updated through it: the window says so in the
// user's language, and localises every other failure as the rest of the front end does.
function installErrorText(error: string, t: (key: string) => string): string {
  return errorCode(error) === 'update.package_managed' ? t('updates.package_managed') : localizeError(error, t);
}

export function UpdateScreen() {
  const { t } = useTranslation();
  const { settings, isReady } = useConfig();
  const accent = useTheme(settings);
  const { skipVersion, later } = useUpdateCheck();
  const { offer, changelog, notes, install, load, update } = useUpdateWindow({ loadAtStart: isReady ? settings.autoUpdateCheckEnabled : null });

  useWindowCorners(settings.themeStyle, 'update');

  useEffect(() => {
    forgetPendingUpdate();
  }, []);

  const installing = install.phase === 'installing';
  const pending = install.phase === 'restart_pending';
  const progress = progressLine(install.progress, t);
  const failed = (
    <div className="kt-update-message">
      <p>{notes === 'error' ? t('updates.notes_source_unavailable') : t('updates.notes_empty')}</p>
      <Button variant="secondary" size="sm" onClick={() => void load()}>
        {t('updates.notes_retry')}
      </Button>
    </div>
  );

  let body;
  if (offer) {
    body = (
      <>
        <div className="kt-update-head">
          <h2>{t('updates.available_title', { version: offer.version })}</h2>
          {changelog && changelog.length >= 2 && <Badge>{t('updates.changelog_release_count', { count: changelog.length })}</Badge>}
        </div>
        <p className="kt-update-versions">{t('updates.version_line', { current: offer.currentVersion, next: offer.version })}</p>
        <div className="kt-update-notes">
          {changelog && changelog.length > 0 ? (
            <Changelog entries={changelog} />
          ) : offer.body.trim() !== '' ? (
            <Markdown text={offer.body} />
          ) : notes === 'loading' ? (
            <Spinner label={t('updates.notes_loading')} />
          ) : (
            failed
          )}
        </div>
        {pending && <p className="kt-update-pending">{t('updates.restart_pending')}</p>}
        {progress && <p className="kt-update-progress">{progress}</p>}
        {install.error && <p className="kt-update-error">{installErrorText(install.error, t)}</p>}
        <div className="kt-update-buttons">
          {!pending && (
            <Button variant="ghost" disabled={installing} onClick={() => skipVersion(offer.version)}>
              {t('updates.skip')}
            </Button>
          )}
          <Button variant="secondary" disabled={installing} onClick={later}>
            {t('updates.later')}
          </Button>
          <Button variant="primary" disabled={installing} loading={installing} onClick={() => void update()}>
            {pending ? t('updates.restart_now') : t('updates.update_now')}
          </Button>
        </div>
      </>
    );
  } else if (notes === 'loading') {
    body = <Spinner label={t('updates.notes_loading')} />;
  } else if (notes === 'error') {
    body = failed;
  } else {
    body = <p className="kt-update-none">{t('updates.no_pending_update')}</p>;
  }

  return (
    <AccentContext.Provider value={accent}>
      <WindowFrame width={560} height={520}>
        <DragRegion className="kt-titlebar">
          {/* A closed update window could not be shown again, so closing only hides it. */}
          <TrafficLights onClose={later} />
          <h1 className="kt-titlebar-title">{t('updates.window_title')}</h1>
          <span className="kt-titlebar-spacer" />
        </DragRegion>
        <main data-screen="update" className="kt-window-body kt-update">
          {body}
        </main>
      </WindowFrame>
    </AccentContext.Provider>
  );
}
