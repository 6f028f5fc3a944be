// The audio tab's input sub-tab: the microphone and its channel, the capture back end, other
// applications' sound while recording, boost and noise suppression, and the microphone check.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import { get_audio_devices_cmd } from '../../../../shell/commands';
import { errorText } from '../../../../shell/errorText';
import { logger } from '../../../../shell/logger';
import { Section, Select, SettingsRow, Switch } from '../../../../ui/controls';
import type { Settings } from '../../../../lib/settings';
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

type Option = { value: string; label: string };

// A row whose control is a select; every control of the sub-tab is locked while a check runs.
function SelectRow({ label, hint, value, options, onChange, locked, testId }: { label: string; hint: string; value: string; options: Option[]; onChange: (value: string) => void; locked: boolean; testId: string }) {
  return (
    <SettingsRow
      label={label}
      second={hint}
      disabled={locked}
      control={
        <fieldset disabled={locked} className="kt-plain-fieldset" data-testid={testId}>
          <Select aria-label={label} value={value} options={options} onChange={onChange} />
        </fieldset>
      }
    />
  );
}

interface Choice {
  name: 'audioBackend' | 'duckSystemAudioMode' | 'duckSystemAudioLevel' | 'speechEnhancement';
  key: string;
  values: readonly string[];
  testId: string;
}

// The enumerated settings of the sub-tab: their values, and the text keys of the row, its hint
// ("<key>_sub") and each value ("<key>_<value>").
const CHOICE = {
  backend: { name: 'audioBackend', key: 'backend', values: ['voice', 'raw'], testId: 'audio-input-backend' },
  duck: { name: 'duckSystemAudioMode', key: 'duck_system_audio', values: ['off', 'duck', 'mute'], testId: 'audio-input-duck' },
  duckLevel: { name: 'duckSystemAudioLevel', key: 'duck_system_audio_level', values: ['light', 'medium', 'strong'], testId: 'audio-input-duck-level' },
  enhancement: { name: 'speechEnhancement', key: 'speech_enhancement', values: ['off', 'on', 'auto'], testId: 'audio-input-enhancement' },
} as const satisfies Record<string, Choice>;

export function InputSubTab({ settings, updateSettings, flushSave }: AudioSubTabProps) {
  const { t } = useTranslation();
  const check = useSyncExternalStore(checkRun.subscribe, checkRun.snapshot);
  const checking = check.status !== 'idle';
  const devices = useDevices(checking);
  const player = usePreview(check.report ? check.preview : null, check.previewId);
  const locked = check.monitoring;
  const fallback = defaultDevice(devices);
  const channels = channelCount(devices, settings.selectedAudioDevice, settings.audioBackend);
  const deviceOptions: Option[] = [
    { value: '', label: fallback ? `${t('settings.audio.system_default')} (${fallback.name})` : t('settings.audio.system_default') },
    ...devices.map((d) => ({ value: d.name, label: d.name })),
  ];
  // A chosen device that is gone still shows as chosen, so that the list does not claim another.
  if (settings.selectedAudioDevice !== '' && !devices.some((d) => d.name === settings.selectedAudioDevice)) {
    deviceOptions.push({ value: settings.selectedAudioDevice, label: settings.selectedAudioDevice });
  }
  const choiceRow = ({ name, key, values, testId }: Choice) => (
    <SelectRow
      key={name}
      label={t(`settings.audio.${key}`)}
      hint={t(`settings.audio.${key}_sub`)}
      value={settings[name]}
      options={values.map((v) => ({ value: v, label: t(`settings.audio.${key}_${v}`) }))}
      onChange={(v) => updateSettings({ [name]: v } as Partial<Settings>)}
      locked={locked}
      testId={testId}
    />
  );
  const start = () => void checkRun.start(flushSave, settings.boostMicrophoneVolume);
  return (
    <div className="kt-audio-input" data-testid="audio-input">
      <Section title={t('settings.audio.section_input')}>
        <SelectRow
          label={t('settings.audio.mic_label')}
          hint={t('settings.audio.mic_sub')}
          value={settings.selectedAudioDevice}
          options={deviceOptions}
          onChange={(v) => updateSettings({ selectedAudioDevice: v })}
          locked={locked}
          testId="audio-input-device"
        />
        {channels > 0 && (
          <SelectRow
            label={t('settings.audio.input_channel')}
            hint={t('settings.audio.input_channel_sub')}
            value={String(settings.inputChannel)}
            options={[{ value: '0', label: t('settings.audio.input_channel_mix') }, ...Array.from({ length: channels }, (_, i) => ({ value: String(i + 1), label: t('settings.audio.input_channel_n', { n: i + 1 }) }))]}
            onChange={(v) => updateSettings({ inputChannel: Number(v) })}
            locked={locked}
            testId="audio-input-channel"
          />
        )}
        <CheckBlock check={check} enhancementOn={settings.speechEnhancement !== 'off'} player={player} onStart={start} onCancel={() => checkRun.cancel()} onDone={() => checkRun.done()} />
      </Section>
      <Section title={t('settings.audio.section_levels')}>
        {choiceRow(CHOICE.backend)}
        {choiceRow(CHOICE.duck)}
        {settings.duckSystemAudioMode === 'duck' && choiceRow(CHOICE.duckLevel)}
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
        {choiceRow(CHOICE.enhancement)}
      </Section>
    </div>
  );
}
