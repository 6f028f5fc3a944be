// The save status of the title bar: a dot, a text and perhaps a button, first matching row wins.
import type { SaveStatus } from './editor';

export type StatusDot = 'ok' | 'warning' | 'accent' | 'danger' | null;
export type StatusAction = 'openProvider' | 'retrySave' | null;

export interface StatusLine {
  dot: StatusDot;
  // A translation key, or null when `text` is the error text itself.
  key: string | null;
  text: string;
  action: StatusAction;
  danger: boolean;
  // The hotkey warnings under a "saved with warnings" line, which stay visible until the next save.
  detail: string;
}

export function statusLine(status: SaveStatus, error: string, pendingProviders: boolean): StatusLine | null {
  const line = (dot: StatusDot, key: string | null, action: StatusAction = null, text = '', danger = false): StatusLine => ({ dot, key, text, action, danger, detail: '' });
  if (pendingProviders && (status === 'ready' || status === 'saved') && error === '') return line('warning', 'settings.footer.unsaved_provider', 'openProvider');
  if (!pendingProviders && status === 'ready' && error === '') return line('ok', 'settings.footer.ready');
  if (status === 'saving') return line('accent', 'settings.footer.saving');
  if (!pendingProviders && status === 'saved') return line('ok', 'settings.footer.saved');
  if (status === 'warning') return { ...line('danger', 'settings.footer.saved_with_warnings'), detail: error };
  if (status === 'failed') return error === '' ? line('danger', 'settings.footer.save_failed', 'retrySave') : line('danger', null, 'retrySave', error);
  if (error !== '') return line(null, null, null, error, true);
  return null;
}
