import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { subTabHarness } from '../../../../test/audioSubTab';
import { ProcessingSubTab } from './ProcessingSubTab';
import { autoLabel, languageChoices, typedInteger, typedVadValue } from './rules';

const { mount, updates, working } = subTabHarness(ProcessingSubTab);

const PROFILE = { threshold: 0.35, minSpeechMs: 250, minSilenceMs: 100, edgePaddingMs: 30 };
const MODEL = { path: '/data/models/whisper-base', name: 'Whisper Base', chip: 'q5_1 · 57 MiB', languages: ['ru', 'en', 'de'] };
const type = async (testId: string, text: string) => {
  await act(async () => {
    fireEvent.change(screen.getByTestId(testId), { target: { value: text } });
  });
};
const options = (testId: string) => [...within(screen.getByTestId(testId)).getByRole('combobox').querySelectorAll('option')].map((o) => o.textContent);

describe('typed values', () => {
  it.each([
    ['threshold', '50.5', 0.95],
    ['threshold', '0,5', 0.5],
    ['threshold', '0.01', 0.05],
    ['threshold', 'abc', null],
    ['threshold', '', null],
    ['threshold', 'Infinity', null],
    ['minSpeechMs', '2500', 2000],
    ['minSilenceMs', '-5', 0],
    ['edgePaddingMs', '120', 120],
  ] as const)('%s typed %j stores %j', (member, text, expected) => {
    expect(typedVadValue(member, text)).toBe(expected);
  });

  it.each([
    ['40', 40],
    ['', 0],
    ['x', 0],
    ['12.7', 12],
  ])('the number field %j reads %d', (text, expected) => {
    expect(typedInteger(text)).toBe(expected);
  });

  it.each([
    [null, 'digit_normalization', 'stt_mode_auto'],
    [{}, 'digit_normalization', 'stt_mode_auto_on'],
    [{ digit_normalization: 'unsupported' }, 'digit_normalization', 'stt_mode_auto_off'],
    [{}, 'long_audio_chunking', 'stt_mode_auto_off'],
    [{ long_audio_chunking: 'supported' }, 'long_audio_chunking', 'stt_mode_auto_on'],
  ] as const)('auto under %j for %s reads %s', (caps, capability, expected) => {
    expect(autoLabel(caps, capability)).toBe(expected);
  });

  it.each([
    [null, [], ['auto', 'ru', 'en']],
    [{ speech_language_auto: 'unsupported' }, ['en'], ['en']],
    [{ speech_language: 'supported' }, ['de', 'fr'], ['auto', 'de', 'fr']],
  ] as const)('languages under %j of %j', (caps, languages, expected) => {
    expect(languageChoices(caps, languages)).toEqual(expected);
  });
});

describe('processing sub-tab', () => {
  it('stores typed numbers as typed, a cleared field as 0', async () => {
    await mount();
    await type('audio-processing-threads', '40');
    await type('audio-processing-idle', '');
    expect(updates).toEqual([{ sttThreads: 40 }, { sttIdleUnloadSecs: 0 }]);
  });

  it('offers the model languages by name, and a read-only line where the model picks the language', async () => {
    const { rerender } = await mount({ activeModel: { ...MODEL, capabilities: { speech_language: 'supported' } } });
    expect(options('audio-processing-language')).toEqual(['Auto', 'Russian', 'English', 'German']);
    await rerender({ capabilities: { speech_language: 'supported', speech_language_auto: 'unsupported' } });
    expect(options('audio-processing-language')).toEqual(['Russian', 'English', 'German']);
    await rerender({ capabilities: { speech_language: 'unsupported' } });
    expect(screen.queryByTestId('audio-processing-language')).toBeNull();
    expect(screen.getByTestId('audio-processing-language-fixed').textContent).toBe('Chosen by the model');
  });

  it('replaces the speed slider for a model without it, naming an alternative', async () => {
    const { rerender } = await mount({ activeModel: { ...MODEL, capabilities: { decode_speed: 'unsupported' }, alternatives: { decode_speed: 'Whisper Large' } } });
    expect(screen.queryByTestId('audio-processing-speed')).toBeNull();
    expect(screen.getByTestId('audio-processing-speed-unavailable').textContent).toBe('Not available for Whisper Base: the setting has no effect. Available with Whisper Large.');
    await rerender({ alternatives: {} });
    expect(screen.getByTestId('audio-processing-speed-unavailable').textContent).toBe('Not available for Whisper Base: the setting has no effect. Available with another model in the catalog.');
    await rerender({ capabilities: {} });
    fireEvent.change(screen.getByTestId('audio-processing-speed'), { target: { value: '1' } });
    expect(updates).toContainEqual({ sttDecodeSpeed: 1 });
  });

  it('reads "Auto" for both modes without a capability record', async () => {
    await mount();
    expect(options('audio-processing-itn')).toEqual(['Auto', 'On', 'Off']);
    expect(options('audio-processing-chunking')).toEqual(['Auto', 'On', 'Off']);
  });

  it('edits the detector profile of the active model within its ranges, and resets it', async () => {
    await mount({ settings: { sttVadProfiles: { 'whisper-base': PROFILE, other: PROFILE } }, activeModel: MODEL });
    await act(async () => screen.getByTestId('audio-processing-vad-toggle').click());
    await type('audio-processing-vad-threshold', '50.5');
    await type('audio-processing-vad-threshold', 'abc');
    await type('audio-processing-vad-minSilenceMs', '400');
    expect(working().sttVadProfiles['whisper-base']).toEqual({ ...PROFILE, threshold: 0.95, minSilenceMs: 400 });
    expect(updates).toHaveLength(2);
    // Escape and a press outside close the editor; the button opens it again.
    await act(async () => {
      fireEvent.keyDown(document.body, { key: 'Escape' });
    });
    expect(screen.queryByTestId('audio-processing-vad-editor')).toBeNull();
    await act(async () => screen.getByTestId('audio-processing-vad-toggle').click());
    await act(async () => {
      fireEvent.pointerDown(screen.getByTestId('audio-processing-threads'));
    });
    expect(screen.queryByTestId('audio-processing-vad-editor')).toBeNull();
    await act(async () => screen.getByTestId('audio-processing-vad-toggle').click());
    await act(async () => screen.getByTestId('audio-processing-vad-reset').click());
    expect(Object.keys(working().sttVadProfiles)).toEqual(['other']);
    expect(screen.queryByTestId('audio-processing-vad')).toBeNull();
  });

  it('shows no detector row for a model without a profile', async () => {
    await mount({ settings: { sttVadProfiles: { other: PROFILE } }, activeModel: MODEL });
    expect(screen.queryByTestId('audio-processing-vad')).toBeNull();
  });
});
