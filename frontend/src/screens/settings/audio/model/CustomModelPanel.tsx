// Connecting a model from a folder: choose the folder, let the worker check that it loads, then
// hand the folder to the owner.
import { useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { localizeError } from '../../../../lib/errors';
import { shellOperation } from '../../../../shell/bridge';
import { validate_stt_model_path_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { logger } from '../../../../shell/logger';

type Check = { state: 'none' } | { state: 'running' } | { state: 'ok' } | { state: 'failed'; error: string };

export function CustomModelPanel({ onUse }: { onUse: (folder: string) => void }) {
  const { t } = useTranslation();
  const [folder, setFolder] = useState('');
  const [check, setCheck] = useState<Check>({ state: 'none' });
  // A check answers for the folder it was asked about; a folder chosen meanwhile voids it.
  const asked = useRef(0);

  const browse = async () => {
    try {
      const chosen = await shellOperation('dialog.open', { directory: true, multiple: false });
      if (typeof chosen === 'string' && chosen !== '') {
        asked.current += 1;
        setFolder(chosen);
        setCheck({ state: 'none' });
      }
    } catch (e) {
      logger.error(`[models] folder chooser failed: ${errorText(e)}`);
    }
  };

  const validate = async () => {
    const mine = ++asked.current;
    setCheck({ state: 'running' });
    try {
      await validate_stt_model_path_cmd(folder);
      if (mine === asked.current) setCheck({ state: 'ok' });
    } catch (e) {
      if (mine === asked.current) setCheck({ state: 'failed', error: localizeError(errorText(e), t) });
    }
  };

  return (
    <div className="audio-model-custom-panel" data-testid="model-custom-panel">
      <div className="audio-model-custom-folder" data-testid="model-custom-folder">
        {folder || <span className="kt-muted">{t('settings.audio.model_picker.custom_panel_empty')}</span>}
      </div>
      <div className="audio-model-custom-buttons">
        <button type="button" className="kt-button kt-button-sm" data-testid="model-custom-browse" onClick={() => void browse()}>
          {t('settings.audio.model_picker.custom_panel_browse')}
        </button>
        {check.state === 'ok' ? (
          <button type="button" className="kt-button kt-button-sm kt-button-primary" data-testid="model-custom-use" onClick={() => onUse(folder)}>
            {t('settings.audio.model_picker.custom_panel_use')}
          </button>
        ) : (
          <button type="button" className="kt-button kt-button-sm" data-testid="model-custom-validate" disabled={!folder.trim() || check.state === 'running'} onClick={() => void validate()}>
            {t('settings.audio.model_picker.custom_panel_validate')}
          </button>
        )}
      </div>
      {check.state === 'running' && <div className="kt-muted" data-testid="model-custom-status">{t('settings.audio.model_picker.custom_panel_validating')}</div>}
      {check.state === 'ok' && <div className="audio-ok" data-testid="model-custom-status">{t('settings.audio.model_picker.custom_panel_compatible')}</div>}
      {check.state === 'failed' && (
        <div className="audio-error" role="alert" data-testid="model-custom-status">
          {t('settings.audio.model_picker.custom_panel_incompatible', { error: check.error })}
        </div>
      )}
    </div>
  );
}
