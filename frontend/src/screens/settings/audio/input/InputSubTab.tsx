// The audio tab's input sub-tab: the microphone and its channel, the capture back end, other
// applications' sound while recording, boost and noise suppression, and the microphone check.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { get_audio_devices_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { logger } from '../../../../shell/logger';
import { Section, Select, SettingsRow, Switch } from '../../../../ui/controls';
import type { AudioSubTabProps } from '../subTabs';
import { checkRun } from './checkRun';
import { CheckBlock } from './CheckBlock';
import { channelCount, defaultDevice, readDevices, type InputDevice } from './micCheck';
import { usePreview } from './usePreview';
import './input.css';

// The device list: asked when the sub-tab is built and whenever the window gains focus (a
// microphone may have been plugged in meanwhile), never while a check runs, since listing the
// sources would disturb its capture; a fetch skipped then is done once the check ends.
function useDevices(checking: boolean): InputDevice[] {
  const [devices, setDevices] = useState<InputDevice[]>([]);
  const owed = useRef(true);
  const live = useRef(true);
  const checkingNow = useRef(checking);
  checkingNow.current = checking;
  const fetch = useCallback(() => {
    if (checkingNow.current) {
      owed.current = true;
      return;
    }
    owed.current = false;
    get_audio_devices_cmd().then(
      (rows) => {
        if (live.current) setDevices(readDevices(rows));
      },
      (e: unknown) => logger.warn(`getAudioDevices failed: ${errorText(e)}`),
    );
  }, []);
  useEffect(() => {
    live.current = true;
    window.addEventListener('focus', fetch);
    return () => {
      live.current = false;
      window.removeEventListener('focus', fetch);
    };
  }, [fetch]);
  useEffect(() => {
    if (!checking && owed.current) fetch();
  }, [checking, fetch]);
  return devices;
}

export function InputSubTab({ settings, updateSettings, flushSave }: AudioSubTabProps) {
  const { t } = useTranslation();
  const check = useSyncExternalStore(checkRun.subscribe, checkRun.snapshot);
  const checking = check.status !== 'idle';
  const devices = useDevices(checking);
  const player = usePreview(check.report ? check.preview : null, check.previewId);
  const locked = check.monitoring;
  const fallback = defaultDevice(devices);
  const channels = channelCount(devices, settings.selectedAudioDevice, settings.audioBackend);
  const deviceOptions = [
    { value: '', label: fallback ? `${t('settings.audio.system_default')} (${fallback.name})` : t('settings.audio.system_default') },
    ...devices.map((d) => ({ value: d.name, label: d.name })),
  ];
  // A chosen device that is gone still shows as chosen, so that the list does not claim another.
  if (settings.selectedAudioDevice !== '' && !devices.some((d) => d.name === settings.selectedAudioDevice)) {
    deviceOptions.push({ value: settings.selectedAudioDevice, label: settings.selectedAudioDevice });
  }
  const select = (label: string, value: string, options: { value: string; label: string }[], onChange: (value: string) => void, testId: string) => (
    <fieldset disabled={locked} className="kt-plain-fieldset" data-testid={testId}>
      <Select aria-label={label} value={value} options={options} onChange={onChange} />
    </fieldset>
  );
  const start = () => void checkRun.start(flushSave, settings.boostMicrophoneVolume);

  return (
    <div className="kt-audio-input" data-testid="audio-input">
      <Section title={t('settings.audio.section_input')}>
        <SettingsRow
          label={t('settings.audio.mic_label')}
          second={t('settings.audio.mic_sub')}
          disabled={locked}
          control={select(t('settings.audio.mic_label'), settings.selectedAudioDevice, deviceOptions, (v) => updateSettings({ selectedAudioDevice: v }), 'audio-input-device')}
        />
        {channels > 0 && (
          <SettingsRow
            label={t('settings.audio.input_channel')}
            second={t('settings.audio.input_channel_sub')}
            disabled={locked}
            control={select(
              t('settings.audio.input_channel'),
              String(settings.inputChannel),
              [{ value: '0', label: t('settings.audio.input_channel_mix') }, ...Array.from({ length: channels }, (_, i) => ({ value: String(i + 1), label: t('settings.audio.input_channel_n', { n: i + 1 }) }))],
              (v) => updateSettings({ inputChannel: Number(v) }),
              'audio-input-channel',
            )}
          />
        )}
        <CheckBlock check={check} enhancementOn={settings.speechEnhancement !== 'off'} player={player} onStart={start} onCancel={() => checkRun.cancel()} onDone={() => checkRun.done()} />
      </Section>
      <Section title={t('settings.audio.section_levels')}>
        <SettingsRow
          label={t('settings.audio.backend')}
          second={t('settings.audio.backend_sub')}
          disabled={locked}
          control={select(
            t('settings.audio.backend'),
            settings.audioBackend,
            [
              { value: 'voice', label: t('settings.audio.backend_voice') },
              { value: 'raw', label: t('settings.audio.backend_raw') },
            ],
            (v) => updateSettings({ audioBackend: v as 'raw' | 'voice' }),
            'audio-input-backend',
          )}
        />
        <SettingsRow
          label={t('settings.audio.duck_system_audio')}
          second={t('settings.audio.duck_system_audio_sub')}
          disabled={locked}
          control={select(
            t('settings.audio.duck_system_audio'),
            settings.duckSystemAudioMode,
            (['off', 'duck', 'mute'] as const).map((v) => ({ value: v, label: t(`settings.audio.duck_system_audio_${v}`) })),
            (v) => updateSettings({ duckSystemAudioMode: v as 'off' | 'duck' | 'mute' }),
            'audio-input-duck',
          )}
        />
        {settings.duckSystemAudioMode === 'duck' && (
          <SettingsRow
            label={t('settings.audio.duck_system_audio_level')}
            second={t('settings.audio.duck_system_audio_level_sub')}
            disabled={locked}
            control={select(
              t('settings.audio.duck_system_audio_level'),
              settings.duckSystemAudioLevel,
              (['light', 'medium', 'strong'] as const).map((v) => ({ value: v, label: t(`settings.audio.duck_system_audio_level_${v}`) })),
              (v) => updateSettings({ duckSystemAudioLevel: v as 'light' | 'medium' | 'strong' }),
              'audio-input-duck-level',
            )}
          />
        )}
        <SettingsRow
          label={t('settings.audio.boost_microphone_volume')}
          second={t('settings.audio.boost_microphone_volume_sub')}
          disabled={locked}
          control={
            <Switch
              checked={settings.boostMicrophoneVolume}
              label={t('settings.audio.boost_microphone_volume')}
              testId="audio-input-boost"
              onClick={locked ? undefined : () => updateSettings({ boostMicrophoneVolume: !settings.boostMicrophoneVolume })}
            />
          }
        />
        <SettingsRow
          label={t('settings.audio.speech_enhancement')}
          second={t('settings.audio.speech_enhancement_sub')}
          disabled={locked}
          control={select(
            t('settings.audio.speech_enhancement'),
            settings.speechEnhancement,
            (['off', 'on', 'auto'] as const).map((v) => ({ value: v, label: t(`settings.audio.speech_enhancement_${v}`) })),
            (v) => updateSettings({ speechEnhancement: v as 'off' | 'on' | 'auto' }),
            'audio-input-enhancement',
          )}
        />
      </Section>
    </div>
  );
}
