import { act, fireEvent } from '@testing-library/react';
import i18next from 'i18next';
import { describe, expect, it, vi } from 'vitest';
import { normalizeSettings } from '../../../lib/settings';
import { settingsWindow } from '../../../test/settingsWindow';
import { customModelIds } from './HistoryTab';

const { native: nativeOf, advance, press, byTestId, mount, emit, savedPayloads } = settingsWindow();

function item(i: number) {
  return { id: `e${String(i).padStart(15, '0')}`, appKey: 'org.gnome.TextEditor', app: { name: 'Text Editor', bundleId: 'org.gnome.TextEditor' }, startedAtMs: Date.now() - i * 60000, durationMs: 3200, status: 'done', stored: { text: true, audio: true }, preview: `entry ${i}`, scenario: null };
}

// A history of `total` entries, paged by the query's limit and a cursor that is the next index.
function serve(total: number) {
  nativeOf().commands.set('history_list', (args) => {
    const query = (args as { query: { limit: number; cursor?: number } }).query;
    const from = query.cursor ?? 0;
    const to = Math.min(total, from + query.limit);
    return { items: Array.from({ length: to - from }, (_, k) => item(from + k)), nextCursor: to < total ? to : null, textlessExcluded: 0 };
  });
  nativeOf().commands.set('history_filters', () => ({ apps: [], scenarios: [] }));
  nativeOf().commands.set('history_status', () => ({ lastWriteError: null, indexReady: true, corrupted: 0 }));
  nativeOf().commands.set('history_storage_stats', () => ({ entries: total, audioBytes: 5_000_000, textBytes: 1000, firstAtMs: 0 }));
  nativeOf().commands.set('history_retention_preview', () => ({ entries: 0, olderThanMs: 0, bytes: 0 }));
}

// jsdom has no IntersectionObserver: the fake lets a test show the diary's end marker.
const observers: ((entries: { isIntersecting: boolean }[]) => void)[] = [];
class MarkerObserver {
  constructor(private readonly callback: (entries: { isIntersecting: boolean }[]) => void) {
    observers.push(callback);
  }
  observe() {}
  disconnect() {
    observers.splice(observers.indexOf(this.callback), 1);
  }
}
vi.stubGlobal('IntersectionObserver', MarkerObserver);
const showMarker = () =>
  act(async () => {
    observers.at(-1)?.([{ isIntersecting: true }]);
    await vi.advanceTimersByTimeAsync(10);
  });

const queries = () => nativeOf().invoked('history_list').map((p) => (p.payload as { query: Record<string, unknown> }).query);

async function open(settings: Record<string, unknown> = {}) {
  await mount({ settings: { historyEnabled: true, ...settings } });
  await press(byTestId('settings-tab-history'));
  await advance(10);
}

describe('history tab', () => {
  it('sends one trimmed search 250 ms after the last key', async () => {
    serve(3);
    await open();
    const before = queries().length;
    for (const text of ['a', 'ab', ' abc ']) {
      await act(async () => {
        fireEvent.change(byTestId('history-search'), { target: { value: text } });
      });
      await advance(100);
    }
    expect(queries().length).toBe(before);
    await advance(150);
    expect(queries().slice(before)).toEqual([{ text: 'abc', app: null, scenario: null, limit: 50 }]);
  });

  it('reloads what was scrolled to on "history-changed": 100, then 80 of 180 loaded', async () => {
    serve(180);
    await open();
    for (let page = 0; page < 3; page += 1) await showMarker();
    expect(queries().map((q) => [q.limit, q.cursor ?? null])).toEqual([[50, null], [50, 50], [50, 100], [50, 150]]);
    expect(document.querySelectorAll('[data-testid="history-row"]')).toHaveLength(180);
    await emit('history-changed', { entryId: null });
    await advance(10);
    expect(queries().slice(4).map((q) => [q.limit, q.cursor ?? null])).toEqual([[100, null], [80, 100]]);
    expect(document.querySelectorAll('[data-testid="history-row"]')).toHaveLength(180);
  });

  it.each<[string, string]>([
    ['en', '1,234 entries · 4.77 MB · text and voice · 30 days · loads as you scroll'],
    ['ru', '1 234 записи · 4,77 МБ · текст и голос · 30 дней · подгрузка при прокрутке'],
  ])('counts the entries in the footer in the words and digits of %s', async (language, footer) => {
    serve(1234);
    await open({ historyRetentionDays: 30, historyMode: 'text_and_voice' });
    await act(async () => {
      await i18next.changeLanguage(language);
    });
    expect(byTestId('history-footer').textContent?.replace(/[\u00a0\u202f]/g, ' ')).toBe(footer);
  });

  it('asks for nothing while history is off and turns it on from the empty state', async () => {
    serve(3);
    await open({ historyEnabled: false });
    expect(queries()).toEqual([]);
    expect(byTestId('history-diary').textContent).toContain('History is off');
    await press(byTestId('history-enable'));
    await advance(10);
    expect(queries()).toHaveLength(1);
    await advance(1500);
    expect(savedPayloads()[0]!.settings).toMatchObject({ historyEnabled: true });
  });

  it('saves a shorter period at once when the preview deletes nothing, and asks first when it would', async () => {
    serve(3);
    await open({ historyRetentionDays: 30 });
    await press(byTestId('history-views').querySelector('[data-value="storage"]')!);
    const choose = (days: string) =>
      act(async () => {
        fireEvent.change(byTestId('history-retention').querySelector('select')!, { target: { value: days } });
        await Promise.resolve();
      });
    await choose('7');
    await advance(1500);
    expect(nativeOf().invoked('history_retention_preview').map((p) => (p.payload as { days: number }).days)).toEqual([7]);
    expect(savedPayloads().at(-1)!.settings).toMatchObject({ historyRetentionDays: 7 });
    nativeOf().commands.set('history_retention_preview', () => ({ entries: 12, olderThanMs: new Date(2026, 2, 1).getTime(), bytes: 5_000_000 }));
    await advance(5000);
    const saves = savedPayloads().length;
    await choose('90');
    await advance(10);
    await choose('14');
    await advance(1500);
    expect(savedPayloads()).toHaveLength(saves + 1);
    expect(byTestId('history-shrink-warning').textContent).toBe('12 entries older than March 1 will be deleted — 4.77 MB. This cannot be undone.Keep 90 daysDelete and shorten');
    expect(byTestId('history-shrink-warning').querySelector('b')!.textContent).toBe('12 entries');
    await press(byTestId('history-shrink-apply'));
    await advance(1500);
    expect(savedPayloads().at(-1)!.settings).toMatchObject({ historyRetentionDays: 14 });
  });
});

describe('the diary\'s scenario column', () => {
  it('names a built-in scenario in the interface language, whatever title the record keeps', async () => {
    serve(0);
    const recorded = [
      { ...item(0), scenario: { id: 'voice-assistant', title: 'Голосовой ассистент' } },
      { ...item(1), scenario: { id: 'user-1', title: 'Мой сценарий' } },
    ];
    nativeOf().commands.set('history_list', () => ({ items: recorded, nextCursor: null, textlessExcluded: 0 }));
    await open({ language: 'en' });
    const cells = Array.from(document.querySelectorAll('[data-testid=history-row] td')).map((c) => c.textContent);
    expect(cells).toContain('Voice assistant');
    expect(cells).toContain('Мой сценарий');
    expect(cells).not.toContain('Голосовой ассистент');
  });
});

describe('the user\'s own model files', () => {
  it.each<[string, Record<string, unknown>, string[]]>([
    ['the configured file and the listed ones', { sttModelPath: '/home/u/models/ggml-large.bin', sttCustomModelPaths: ['/m/small/', '/home/u/models/ggml-large.bin'] }, ['custom-small', 'custom-ggml-large.bin']],
    ['nothing configured', { sttCustomModelPaths: [] }, []],
  ])('count as installed: %s', (_name, settings, ids) => {
    expect(customModelIds(normalizeSettings(settings))).toEqual(ids);
  });
});

describe('an entry without recognitions', () => {
  it('offers no recognition to pick and says there is none', async () => {
    serve(1);
    const entry = {
      id: item(0).id,
      app: item(0).app,
      appVersion: '1.55.0',
      startedAtMs: item(0).startedAtMs,
      durationMs: 3200,
      stored: { text: true, audio: false },
      audio: null,
      selection: null,
      capture: { backend: 'pulse', interrupted: false, policy: null },
      recognitions: [],
      runs: [],
    };
    nativeOf().commands.set('history_entry', () => ({ entry, ephemeral: [], jobs: [] }));
    nativeOf().commands.set('history_release_ephemeral', () => null);
    for (const command of ['get_stt_models_cmd', 'get_stt_downloaded_models_cmd']) nativeOf().commands.set(command, () => []);
    nativeOf().commands.set('get_stt_model_capabilities_cmd', () => ({}));
    await open();
    await press(byTestId('history-row'));
    await advance(10);
    const transcript = byTestId('history-transcript');
    expect(transcript.querySelector('[data-testid="history-recognition"]')).toBeNull();
    expect(transcript.querySelectorAll('select')).toHaveLength(0);
    expect(transcript.textContent).toContain('No recognition');
  });
});

describe('a failed recognition', () => {
  it.each<[string, string, string]>([
    ['en', 'stt.timeout', 'Recognition failed · Speech recognition stalled and was restarted. Try again.'],
    ['ru', 'stt.timeout', 'Распознавание не удалось · Распознавание речи зависло и было перезапущено. Попробуйте ещё раз.'],
    ['en', 'stt.failed', 'Recognition failed'],
    ['ru', 'stt.failed', 'Распознавание не удалось'],
  ])('%s, code %s: says why where the window can, and never shows a bare code', async (language, code, shown) => {
    serve(1);
    const recognition = { id: 'r1', origin: 'live', status: 'failed', text: null, rawText: null, lowConfidence: [], errorCode: code, createdAtMs: item(0).startedAtMs, params: { modelId: 'm', modelName: 'M' }, metrics: null };
    const entry = { id: item(0).id, app: item(0).app, appVersion: '1.55.0', startedAtMs: item(0).startedAtMs, durationMs: 3200, stored: { text: true, audio: false }, audio: null, selection: null, capture: { backend: 'pulse', interrupted: false, policy: null }, recognitions: [recognition], runs: [] };
    nativeOf().commands.set('history_entry', () => ({ entry, ephemeral: [], jobs: [] }));
    nativeOf().commands.set('history_release_ephemeral', () => null);
    for (const command of ['get_stt_models_cmd', 'get_stt_downloaded_models_cmd']) nativeOf().commands.set(command, () => []);
    nativeOf().commands.set('get_stt_model_capabilities_cmd', () => ({}));
    await open();
    await act(async () => {
      await i18next.changeLanguage(language);
    });
    await press(byTestId('history-row'));
    await advance(10);
    const transcript = byTestId('history-transcript').textContent ?? '';
    expect(transcript).toContain(shown);
    expect(transcript).not.toContain(code);
  });
});
