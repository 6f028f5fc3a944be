import { usePermissionBadge } from '../../../shell/permissions';
import type { SettingsTabDefinition } from '../frame';
import { PermissionsTab } from './PermissionsTab';

export const tab: SettingsTabDefinition = { id: 'permissions', Screen: PermissionsTab, useBadge: usePermissionBadge };
