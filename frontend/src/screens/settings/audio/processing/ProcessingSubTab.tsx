// The audio tab's processing sub-tab: when the model is released, recognition threads, and the
// settings the active model can honour; what it cannot honour shows as a read-only line.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { SttVadProfile } from '../../../../lib/settings';
import { Badge, Button, Section, Select, SettingsRow, StepButtons, Switch } from '../../../../ui/controls';
import type { UpdateSettings } from '../../frame';
import type { AudioSubTabProps } from '../subTabs';
import { languageName } from '../model/languages';
import { baseName } from '../model/rows';
import { autoLabel, languageChoices, shownLanguage, typedInteger, typedVadValue, VAD_MEMBERS, type VadMember } from './rules';
import './processing.css';

function NumberField({ value, min, max, step, label, testId, onValue }: { value: number; min: number; max: number; step: number; label: string; testId: string; onValue: (text: string) => void }) {
  const input = useRef<HTMLInputElement>(null);
  const [text, setText] = useState(String(value));
  const [editing, setEditing] = useState(false);
  useEffect(() => {
    if (!editing) setText(String(value));
  }, [value, editing]);
  return (
    <>
      <input
        ref={input}
        type="number"
        className="kt-input kt-number-input"
        min={min}
        max={max}
        step={step}
        aria-label={label}
        data-testid={testId}
        value={text}
        onFocus={() => setEditing(true)}
        onBlur={() => setEditing(false)}
        onChange={(e) => {
          setText(e.target.value);
          onValue(e.target.value);
        }}
      />
      <StepButtons target={() => input.current} />
    </>
  );
}

function VadEditor({ profile, modelKey, updateSettings, onClose }: { profile: SttVadProfile; modelKey: string; updateSettings: UpdateSettings; onClose: () => void }) {
  const { t } = useTranslation();
  const edit = (member: VadMember, text: string) => {
    const value = typedVadValue(member, text);
    if (value === null) return;
    updateSettings((current) => {
      const stored = current.sttVadProfiles[modelKey] ?? profile;
      return { sttVadProfiles: { ...current.sttVadProfiles, [modelKey]: { ...stored, [member]: value } } };
    });
  };
  const reset = () =>
    updateSettings((current) => {
      const { [modelKey]: _dropped, ...rest } = current.sttVadProfiles;
      return { sttVadProfiles: rest };
    });
  return (
    <div className="kt-vad-popover" role="dialog" aria-label={t('settings.audio.vad.title')} data-testid="audio-processing-vad-editor">
      <strong>{t('settings.audio.vad.title')}</strong>
      {VAD_MEMBERS.map(({ member, min, max, step }) => (
        <label key={member} className="kt-vad-field">
          <span className="kt-row-label">
            <span>{t(`settings.audio.vad.${member}`)}</span>
            <span className="kt-row-second">{t(`settings.audio.vad.${member}_info`)}</span>
          </span>
          <span className="kt-number">
            <NumberField value={profile[member]} min={min} max={max} step={step} label={t(`settings.audio.vad.${member}`)} testId={`audio-processing-vad-${member}`} onValue={(text) => edit(member, text)} />
          </span>
        </label>
      ))}
      <div className="kt-vad-actions">
        <Button variant="ghost" onClick={reset} data-testid="audio-processing-vad-reset">
          {t('settings.audio.vad.reset')}
        </Button>
        <Button variant="primary" onClick={onClose} data-testid="audio-processing-vad-done">
          {t('settings.audio.vad.done')}
        </Button>
      </div>
    </div>
  );
}

function VadRow({ settings, updateSettings, modelKey, profile }: Pick<AudioSubTabProps, 'settings' | 'updateSettings'> & { modelKey: string; profile: SttVadProfile }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return undefined;
    const press = (e: PointerEvent) => {
      if (area.current && !area.current.contains(e.target as Node)) setOpen(false);
    };
    const key = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', press, true);
    document.addEventListener('keydown', key, true);
    return () => {
      document.removeEventListener('pointerdown', press, true);
      document.removeEventListener('keydown', key, true);
    };
  }, [open]);
  return (
    <div ref={area} className="kt-vad" data-testid="audio-processing-vad">
      <SettingsRow
        label={t('settings.audio.vad.title')}
        info={t('settings.audio.vad.info')}
        control={
          <span className="kt-vad-controls">
            <Button size="sm" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="audio-processing-vad-toggle">
              {t(open ? 'settings.audio.vad.hide' : 'settings.audio.vad.show')}
            </Button>
            <Switch checked={settings.sttVadEnabled} label={t('settings.audio.vad.title')} testId="audio-processing-vad-enabled" onClick={() => updateSettings({ sttVadEnabled: !settings.sttVadEnabled })} />
          </span>
        }
      />
      {open && <VadEditor profile={profile} modelKey={modelKey} updateSettings={updateSettings} onClose={() => setOpen(false)} />}
    </div>
  );
}

function SelectRow({ label, info, hint, value, options, onChange, testId }: { label: string; info?: string; hint?: string; value: string; options: { value: string; label: string }[]; onChange: (value: string) => void; testId: string }) {
  return (
    <SettingsRow
      label={label}
      info={info}
      second={hint}
      control={
        <span data-testid={testId}>
          <Select aria-label={label} value={value} options={options} onChange={onChange} />
        </span>
      }
    />
  );
}

export function ProcessingSubTab({ settings, updateSettings, activeModel }: AudioSubTabProps) {
  const { t, i18n } = useTranslation();
  const caps = activeModel.capabilities;
  const modelKey = baseName(activeModel.path);
  const profile = modelKey ? settings.sttVadProfiles[modelKey] : undefined;
  const choices = languageChoices(caps, activeModel.languages);
  const modeOptions = (capability: 'digit_normalization' | 'long_audio_chunking') => [
    { value: 'auto', label: t(`settings.audio.${autoLabel(caps, capability)}`) },
    { value: 'on', label: t('settings.audio.stt_mode_on') },
    { value: 'off', label: t('settings.audio.stt_mode_off') },
  ];
  return (
    <div className="kt-audio-processing" data-testid="audio-processing">
      <Section title={t('settings.audio.section_stt')}>
        <SettingsRow
          label={t('settings.audio.stt_idle_timeout')}
          second={t('settings.audio.stt_idle_timeout_sub')}
          control={
            <span className="kt-number">
              <span className="kt-muted">{t('settings.audio.sec')}</span>
              <NumberField value={settings.sttIdleUnloadSecs} min={0} max={86400} step={30} label={t('settings.audio.stt_idle_timeout')} testId="audio-processing-idle" onValue={(text) => updateSettings({ sttIdleUnloadSecs: typedInteger(text) })} />
            </span>
          }
        />
        <SettingsRow
          label={t('settings.audio.stt_threads')}
          second={t('settings.audio.stt_threads_sub')}
          control={
            <span className="kt-number">
              <span className="kt-muted">{t('settings.audio.stt_threads_auto')}</span>
              <NumberField value={settings.sttThreads} min={0} max={16} step={1} label={t('settings.audio.stt_threads')} testId="audio-processing-threads" onValue={(text) => updateSettings({ sttThreads: typedInteger(text) })} />
            </span>
          }
        />
      </Section>
      <Section
        title={
          <span className="kt-model-heading">
            {t('settings.audio.group_model')}
            {activeModel.name && <span className="kt-muted"> · {activeModel.name}</span>}
            {activeModel.chip && <Badge>{activeModel.chip}</Badge>}
          </span>
        }
      >
        {caps?.speech_language === 'unsupported' ? (
          <SettingsRow
            label={t('settings.audio.capability.speech_language')}
            second={t('settings.audio.capability_detail.speech_language.unsupported.description')}
            control={<span data-testid="audio-processing-language-fixed">{t('settings.audio.capability_detail.speech_language.unsupported.label')}</span>}
          />
        ) : (
          <SelectRow
            label={t('settings.audio.stt_language')}
            hint={t('settings.audio.stt_language_sub')}
            value={shownLanguage(settings.sttLanguage, choices)}
            options={choices.map((code) => ({ value: code, label: code === 'auto' ? t('settings.audio.stt_language_auto') : languageName(code, i18n.language) }))}
            onChange={(v) => updateSettings({ sttLanguage: v })}
            testId="audio-processing-language"
          />
        )}
        {caps?.decode_speed === 'unsupported' ? (
          <SettingsRow
            disabled
            label={
              <>
                {t('settings.audio.capability.decode_speed')} <Badge>{t('settings.audio.unavailable_badge')}</Badge>
              </>
            }
            second={
              <span data-testid="audio-processing-speed-unavailable">
                {t('settings.audio.setting_unavailable', { model: activeModel.name, alternative: activeModel.alternatives.decode_speed ?? t('settings.audio.setting_unavailable_alternative_unknown') })}
              </span>
            }
          />
        ) : (
          <SettingsRow
            label={t('settings.audio.stt_speed')}
            second={t('settings.audio.stt_speed_sub')}
            control={
              <span className="kt-speed">
                <span className="kt-muted">{t('settings.audio.stt_speed_faster')}</span>
                <input
                  type="range"
                  min={0}
                  max={3}
                  step={1}
                  aria-label={t('settings.audio.stt_speed')}
                  data-testid="audio-processing-speed"
                  value={settings.sttDecodeSpeed}
                  onChange={(e) => updateSettings({ sttDecodeSpeed: Number(e.target.value) })}
                />
                <span className="kt-muted">{t('settings.audio.stt_speed_accurate')}</span>
              </span>
            }
          />
        )}
        <SelectRow
          label={t('settings.audio.stt_decode_mode')}
          info={t('settings.audio.stt_decode_mode_info')}
          value={settings.sttDecodeMode}
          options={[
            { value: 'segmented', label: t('settings.audio.stt_decode_mode_segmented') },
            { value: 'full_buffer', label: t('settings.audio.stt_decode_mode_full_buffer') },
          ]}
          onChange={(v) => updateSettings({ sttDecodeMode: v as 'segmented' | 'full_buffer' })}
          testId="audio-processing-decode-mode"
        />
        <SelectRow
          label={t('settings.audio.capability.digit_normalization')}
          info={t('settings.audio.stt_itn_mode_info')}
          value={settings.sttItnMode}
          options={modeOptions('digit_normalization')}
          onChange={(v) => updateSettings({ sttItnMode: v as 'on' | 'off' | 'auto' })}
          testId="audio-processing-itn"
        />
        <SelectRow
          label={t('settings.audio.capability.long_audio_chunking')}
          info={t('settings.audio.stt_chunk_long_audio_mode_info')}
          value={settings.sttChunkLongAudioMode}
          options={modeOptions('long_audio_chunking')}
          onChange={(v) => updateSettings({ sttChunkLongAudioMode: v as 'on' | 'off' | 'auto' })}
          testId="audio-processing-chunking"
        />
        {profile && <VadRow settings={settings} updateSettings={updateSettings} modelKey={modelKey} profile={profile} />}
      </Section>
    </div>
  );
}
