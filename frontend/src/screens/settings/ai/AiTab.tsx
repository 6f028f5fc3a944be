// The AI tab: the add menu with its presets and the ChatGPT sign-in, the sign-in panels, and the
// provider list, local engine first, one card open at a time.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { useConfig } from '../../../shell/config';
import { Button } from '../../../ui/controls';
import type { SettingsTabProps } from '../frame';
import './ai.css';
import { useEngineSnapshotPolling } from './engineSnapshot';
import { LocalEngineCard } from './LocalEngineCard';
import { CardHead, ProviderBody } from './ProviderCard';
import { LOCAL_ENGINE_ID, PRESETS } from './rules';
import { useAiTab } from './useAiTab';

function AddMenu({ onPick, withChatgpt, onChatgpt }: { onPick: (name: string, baseUrl: string) => void; withChatgpt: boolean; onChatgpt: () => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (open) first.current?.focus();
  }, [open]);
  const close = () => {
    setOpen(false);
    button.current?.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      close();
    }
  };
  const pick = (run: () => void) => {
    setOpen(false);
    run();
  };
  return (
    <span className="kt-ai-add">
      <button ref={button} type="button" className="kt-button kt-button-primary kt-button-sm" aria-haspopup="menu" aria-expanded={open} data-testid="ai-add-provider" onClick={() => setOpen(!open)}>
        {t('settings.ai.add_provider')}
      </button>
      {open && (
        <div className="kt-popover kt-ai-add-menu" role="menu" data-testid="ai-add-menu" onKeyDown={onKey}>
          <button ref={first} type="button" role="menuitem" data-testid="ai-preset-api-key" onClick={() => pick(() => onPick(t('settings.ai.new_provider'), ''))}>
            {t('settings.ai.add_api_key')}
          </button>
          {PRESETS.map((preset) => (
            <button key={preset.name} type="button" role="menuitem" data-testid={`ai-preset-${preset.name}`} onClick={() => pick(() => onPick(preset.name, preset.baseUrl))}>
              {preset.name}
            </button>
          ))}
          {withChatgpt && (
            <button type="button" role="menuitem" data-testid="ai-add-chatgpt" onClick={() => pick(onChatgpt)}>
              {t('settings.ai.add_chatgpt')}
            </button>
          )}
        </div>
      )}
    </span>
  );
}

export function AiTab(props: SettingsTabProps) {
  const { t } = useTranslation();
  const { settings, updateSettings } = props;
  const state = useAiTab(props);
  // The local engine's head shows the engine's state with its card closed too.
  useEngineSnapshotPolling(useConfig().settings);
  return (
    <div className="kt-tab-screen kt-ai" data-testid="ai-tab">
      <header className="kt-row">
        <h2 className="kt-tab-title">{t('settings.tabs.ai')}</h2>
        <AddMenu onPick={state.add} withChatgpt={!state.hasChatgpt} onChatgpt={() => state.setSso('disclaimer')} />
      </header>
      {state.sso === 'disclaimer' && (
        <div className="kt-card kt-ai-sso" data-testid="ai-sso-disclaimer">
          <p>{t('settings.ai.sso.disclaimer')}</p>
          <span className="kt-ai-footer-buttons">
            <Button size="sm" variant="ghost" onClick={() => state.setSso('idle')}>
              {t('settings.ai.cancel')}
            </Button>
            <Button size="sm" variant="primary" data-testid="ai-sso-continue" onClick={() => void state.ssoContinue()}>
              {t('settings.ai.sso.continue')}
            </Button>
          </span>
        </div>
      )}
      {state.sso === 'waiting' && (
        <div className="kt-card kt-ai-sso" data-testid="ai-sso-waiting">
          <span>{t('settings.ai.sso.pending')}</span>
          <Button size="sm" variant="ghost" data-testid="ai-sso-cancel" onClick={() => void state.ssoCancel()}>
            {t('settings.ai.cancel')}
          </Button>
        </div>
      )}
      {state.ssoError && (
        <div className="kt-ai-error-text" role="alert" data-testid="ai-sso-error">
          {state.ssoError}
        </div>
      )}
      <div className="kt-ai-list" role="list">
        <div className="kt-ai-cols kt-muted" aria-hidden="true">
          <span>{t('settings.ai.col_provider')}</span>
          <span>{t('settings.ai.col_type')}</span>
          <span>{t('settings.ai.col_default')}</span>
        </div>
        {state.views.map((view) => {
          const id = view.provider.id;
          const open = state.openId === id;
          return (
            <div key={id} role="listitem" className={`kt-ai-card${open ? ' kt-ai-card-open' : ''}`} data-testid={`ai-card-${id}`} data-open={open || undefined}>
              <CardHead view={view} state={state} isDefault={settings.defaultProviderId === id} open={open} />
              {open &&
                (id === LOCAL_ENGINE_ID ? (
                  <LocalEngineCard provider={view.provider} settings={settings} updateSettings={updateSettings} flushSave={props.flushSave} edit={(change) => state.edit(id, change)} />
                ) : (
                  <ProviderBody view={view} state={state} settings={settings} updateSettings={updateSettings} focusName={state.focusName} />
                ))}
            </div>
          );
        })}
      </div>
    </div>
  );
}
