// The status in the permissions tab's header.
import { allKnown, type PermissionSnapshot, remainingCount, allReady } from '../../../shell/permissions';

export interface HeaderStatus {
  key: string;
  tone: 'muted' | 'success' | 'danger';
  // Shown after the text when above 0.
  count: number;
}

export function headerStatus(snapshot: PermissionSnapshot): HeaderStatus {
  if (!allKnown(snapshot)) return { key: 'settings.permissions.checking', tone: 'muted', count: 0 };
  if (allReady(snapshot)) return { key: 'settings.permissions.all_granted', tone: 'success', count: 0 };
  return { key: 'settings.permissions.not_all_granted', tone: 'danger', count: remainingCount(snapshot) };
}
