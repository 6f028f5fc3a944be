import { act } from '@testing-library/react';
import i18next from 'i18next';
import { describe, expect, it } from 'vitest';
import { settingsWindow } from '../../../test/settingsWindow';

const { native: nativeOf, advance, press, byTestId, mount } = settingsWindow();

// One hour of today with `successes` dictations of `words` words each and a text fix of `chars`
// characters.
function serve(successes: number, chars: number, scenarioId = 'dictation', scenarioTitle = 'Dictation') {
  const now = new Date();
  const hour = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours()).getTime();
  const base = { bucketStartMs: hour, requestCount: 0, successCount: 0, successfulDurationMs: 0, voiceWordCount: null, voiceRecordingSeconds: null, selectedTextCharCount: null };
  nativeOf().commands.set('get_scenario_usage_stats', () => ({
    detailedSinceMs: hour - 86400_000,
    hourly: [
      { ...base, scenarioId, scenarioTitle, source: 'voice', requestCount: successes - 1, successCount: successes - 1, voiceWordCount: 600, voiceRecordingSeconds: 60 },
      { ...base, scenarioId: 'fix', scenarioTitle: 'Fix', source: 'selected_text', requestCount: 1, successCount: 1, selectedTextCharCount: chars },
    ],
  }));
  nativeOf().commands.set('get_recording_stats', () => ({ totalSeconds: 0, sessionCount: 0 }));
}

async function open(language: string) {
  await mount();
  await act(async () => {
    await i18next.changeLanguage(language);
  });
  await press(byTestId('settings-tab-statistics'));
  await advance(10);
}

const text = (id: string) => byTestId(id).textContent?.replace(/\s+\?$/, '').replace(/[\u00a0\u202f]/g, ' ');

describe('statistics tab', () => {
  // The counts reach the texts as numbers, so each language picks its own plural form and
  // groups the digits itself.
  it.each<[string, number, number, string, string]>([
    ['ru', 1, 1, 'Parlix помогло вам 1 раз.', '1 символ'],
    ['ru', 3, 3, 'Parlix помогло вам 3 раза.', '3 символа'],
    ['ru', 5, 5, 'Parlix помогло вам 5 раз.', '5 символов'],
    ['ru', 21, 21, 'Parlix помогло вам 21 раз.', '21 символ'],
    ['ru', 1234, 1680, 'Parlix помогло вам 1 234 раза.', '1 680 символов'],
    ['en', 1, 1, 'Parlix helped you 1 time.', '1 char'],
    ['en', 1234, 1680, 'Parlix helped you 1,234 times.', '1,680 chars'],
  ])('%s: %i successes and %i characters', async (language, successes, chars, headline, result) => {
    serve(successes, chars);
    await open(language);
    expect(text('statistics-headline')).toBe(headline);
    const rows = document.querySelectorAll('[data-testid="statistics-row"]');
    expect([...rows].map((r) => r.lastElementChild?.textContent?.replace(/[\u00a0\u202f]/g, ' '))).toContain(result);
  });

  // The units follow the language, and the middle of the chart's axis is the value at its line.
  it.each<[string, number, string[], string[]]>([
    ['en', 3, ['3', '1.5', '0'], ['Dictation', '3', '3 100%', '5.9s', '36s saved']],
    ['ru', 3, ['3', '1,5', '0'], ['Dictation', '3', '3 100 %', '5,9 с', 'Сэкономлено 36 с']],
    ['en', 5, ['5', '2.5', '0'], ['Dictation', '5', '5 100%', '5.9s', '1m saved']],
    ['ru', 4, ['4', '2', '0'], ['Dictation', '4', '4 100 %', '5,9 с', 'Сэкономлено 48 с']],
    ['en', 1, ['1', '0'], ['Dictation', '1', '1 100%', '5.9s', '12s saved']],
  ])('%s: %i dictations of 5.9 s each show their units and the axis values', async (language, runs, axis, row) => {
    const now = new Date();
    const hour = new Date(now.getFullYear(), now.getMonth(), now.getDate(), now.getHours()).getTime();
    nativeOf().commands.set('get_scenario_usage_stats', () => ({
      detailedSinceMs: hour - 86400_000,
      // Each dictation: 20 words, 18 s of recording, so 12 s saved against 40 words a minute.
      hourly: [{ bucketStartMs: hour, scenarioId: 'dictation', scenarioTitle: 'Dictation', source: 'voice', requestCount: runs, successCount: runs, successfulDurationMs: runs * 5900, voiceWordCount: runs * 20, voiceRecordingSeconds: runs * 18, selectedTextCharCount: null }],
    }));
    nativeOf().commands.set('get_recording_stats', () => ({ totalSeconds: 0, sessionCount: 0 }));
    await open(language);
    const plain = (e: Element) => e.textContent?.replace(/[\u00a0\u202f]/g, ' ').trim();
    expect([...document.querySelectorAll('.kt-stats-axis span')].map(plain)).toEqual(axis);
    expect([...document.querySelectorAll('[data-testid="statistics-row"] td')].map(plain)).toEqual(row);
  });

  // Records keep the title the scenario had; a built-in is named as every other screen names it.
  it.each([
    ['en', 'voice-assistant', 'Голосовой ассистент', 'Voice assistant'],
    ['ru', 'voice-assistant', 'Голосовой ассистент', 'Голосовой ассистент'],
    ['en', 'my-own', 'Мой сценарий', 'Мой сценарий'],
  ])('%s: the record of %s titled %s is shown as %s', async (language, id, title, shown) => {
    serve(3, 3, id, title);
    await open(language);
    const names = [...document.querySelectorAll('[data-testid="statistics-row"] td:first-child')].map((c) => c.textContent?.trim());
    expect(names).toContain(shown);
  });
});
