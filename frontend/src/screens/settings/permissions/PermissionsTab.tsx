// The permissions tab: a card per required permission with its state and a Grant button, and
// the status of all of them in the header.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button, PageHeader } from '../../../ui/controls';
import { PERMISSION_KEYS, usePermissions, type PermissionId } from '../../../shell/permissions';
import { headerStatus } from './status';
import './permissions.css';

const TOAST_MS = 2000;

// Simple line drawings: a microphone, a figure, a keyboard.
function PermissionIcon({ id }: { id: PermissionId }) {
  const common = { width: 22, height: 22, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 1.6, strokeLinecap: 'round' as const, 'aria-hidden': true };
  if (id === 'microphone')
    return (
      <svg {...common}>
        <rect x="9" y="3" width="6" height="11" rx="3" />
        <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
      </svg>
    );
  if (id === 'accessibility')
    return (
      <svg {...common}>
        <circle cx="12" cy="4.5" r="1.8" />
        <path d="M5 8.5l7 1.5 7-1.5M12 10v5M12 15l-3.5 6M12 15l3.5 6" />
      </svg>
    );
  return (
    <svg {...common}>
      <rect x="2.5" y="6" width="19" height="12" rx="2" />
      <path d="M6 10h1M9.5 10h1M13 10h1M16.5 10h1M7 14h10" />
    </svg>
  );
}

export function PermissionsTab() {
  const { t } = useTranslation();
  const permissions = usePermissions();
  const [toast, setToast] = useState<{ id: number; label: string } | null>(null);
  const timer = useRef<number | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
    },
    [],
  );

  const grant = async (id: PermissionId) => {
    if (!(await permissions.requestGrant(id))) return;
    if (timer.current !== null) window.clearTimeout(timer.current);
    setToast((previous) => ({ id: (previous?.id ?? 0) + 1, label: t(`settings.permissions.${PERMISSION_KEYS[id].text}_label`) }));
    timer.current = window.setTimeout(() => setToast(null), TOAST_MS);
  };

  const status = headerStatus(permissions);
  return (
    <div className="kt-tab-screen kt-permissions" data-testid="permissions-tab">
      <PageHeader title={t('settings.tabs.permissions')}>
        <span className={`kt-permissions-status kt-permissions-tone-${status.tone}`} data-testid="permissions-status" data-tone={status.tone}>
          {t(status.key)}
          {status.count > 0 && ` · ${status.count}`}
        </span>
      </PageHeader>
      <p className="kt-permissions-desc">{t('settings.permissions.desc')}</p>
      <div className="kt-permission-cards">
        {(permissions.required ?? []).map((id) => {
          const state = permissions.states[id];
          const key = PERMISSION_KEYS[id].text;
          return (
            <div
              key={id}
              className={`kt-card kt-permission-card${state === false ? ' kt-permission-missing' : ''}`}
              data-testid={`permission-card-${id}`}
              data-state={state === true ? 'granted' : state === false ? 'missing' : 'unknown'}
            >
              <span className="kt-permission-icon">
                <PermissionIcon id={id} />
              </span>
              <div className="kt-permission-text">
                <strong>{t(`settings.permissions.${key}_label`)}</strong>
                <p>{t(`settings.permissions.${key}_desc`)}</p>
                {state === false && <p className="kt-permission-fix">{t(`settings.permissions.${key}_fix`)}</p>}
              </div>
              {state === true ? (
                <Button key="granted" size="sm" disabled data-testid={`permission-granted-${id}`}>
                  {t(`settings.permissions.${PERMISSION_KEYS[id].ready}`)}
                </Button>
              ) : (
                <Button key="grant" size="sm" variant="primary" disabled={state !== false} data-testid={`permission-grant-${id}`} onClick={() => void grant(id)}>
                  {t('settings.permissions.grant')}
                </Button>
              )}
            </div>
          );
        })}
      </div>
      {toast && (
        <div key={toast.id} className="kt-permission-toast" role="status" data-testid="permissions-toast">
          {t('settings.permissions.granted_toast', { label: toast.label })}
        </div>
      )}
    </div>
  );
}
