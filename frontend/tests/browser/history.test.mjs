// The history tab in Chromium over the scripted native side: the diary's search, filters and
// endless scroll, the storage view's shrink warning and clearing, and the entry view's
// re-transcription, take-over of settings, deletion and its closing when the entry is gone;
// screenshots of the diary, the storage view and the entry view in both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { contrast, openPage, parseColour, serverAndBrowser, settingsWindowCommands, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const shared = serverAndBrowser();

const NOW = Date.now();
const APPS = [
  { key: 'org.gnome.TextEditor', name: 'Text Editor' },
  { key: 'org.mozilla.firefox', name: 'Firefox' },
  { key: 'unknown', name: null },
];
const TEXTS = ['Встреча в среду в десять утра', 'Send the report to Anna before Friday', 'Купить молоко и хлеб', 'Reply that the build is green', 'Позвонить в банк завтра', 'Draft the release notes for 1.56'];
const STATUSES = ['done', 'fallback', 'done', 'empty_stt', 'in_progress', 'cancelled'];

function entries(count) {
  return Array.from({ length: count }, (_, i) => {
    const app = APPS[i % APPS.length];
    return {
      id: i.toString(16).padStart(16, '0'),
      appKey: app.key,
      app: { name: app.name, bundleId: app.name ? app.key : null },
      startedAtMs: NOW - i * 3 * 3600_000,
      durationMs: 2500 + i * 700,
      status: STATUSES[i % STATUSES.length],
      stored: { text: i % 5 !== 4, audio: true },
      preview: i % 5 === 4 ? null : TEXTS[i % TEXTS.length],
      scenario: i % 2 === 0 ? { id: 'dictation', title: 'Dictation' } : null,
    };
  });
}

const PARAMS = { modelId: 'parakeet-ru', modelName: 'Parakeet RU', engine: 'parakeet', provider: 'cpu', language: 'ru', decode: 'greedy', decodeSpeed: 0, decodeMode: 'segmented', hints: true, hintsCount: 3, enhancement: true, vad: true, chunking: true, itnApplied: true, dictionaryApplied: true, fallback: false };
const ENTRY = {
  entry: {
    id: '0000000000000000',
    app: { name: 'Text Editor', bundleId: 'org.gnome.TextEditor' },
    appVersion: '1.55.0',
    startedAtMs: NOW - 3600_000,
    durationMs: 3200,
    stored: { text: true, audio: true },
    audio: { bytes: 102444, missing: false },
    selection: null,
    capture: { backend: 'pulse', interrupted: false, policy: null },
    recognitions: [
      { id: 'r1', origin: 'live', status: 'ok', text: 'Встреча в среду в 10:00 у Анны', rawText: 'встреча в среду в десять у анны', lowConfidence: ['среду'], errorCode: null, createdAtMs: NOW - 3600_000, params: PARAMS, metrics: { sttMs: 820, postprocessMs: 12, doubtful: 1 } },
      { id: 'r2', origin: 'history', status: 'ok', text: 'Встреча в пятницу, в 10:00 у Анны!', rawText: 'встреча в пятницу в десять у анны', lowConfidence: [], errorCode: null, createdAtMs: NOW - 1800_000, params: { ...PARAMS, modelId: 'whisper-small', modelName: 'Whisper Small', vad: false }, metrics: { sttMs: 2410, postprocessMs: 10, doubtful: 0 } },
    ],
    runs: [
      { id: 'u1', recognitionId: 'r1', scenario: { id: 'fix', title: 'Fix grammar', pipeline: { processors: [{ providerId: 'local', model: 'qwen3:8b' }] } }, status: 'inserted', result: 'Встреча в среду в 10:00 у Анны.', startedAtMs: NOW - 3590_000, durationMs: 1400, origin: 'live', llm: [{ providerId: 'local', model: 'qwen3:8b', durationMs: 1300 }], warning: null, errorCode: null, errorMessage: null },
    ],
  },
  ephemeral: [],
  jobs: [],
};

function commands(language, extra = {}, more = {}) {
  return settingsWindowCommands(language, { recordingHotkey: 'Ctrl+Space', historyEnabled: true, historyRetentionDays: 30, ...extra }, {
    history_filters: { apps: APPS.map((a, i) => ({ key: a.key, name: a.name, count: 10 - i })), scenarios: [{ id: 'dictation', title: 'Dictation', count: 3 }] },
    history_status: { lastWriteError: null, indexReady: true, corrupted: 0 },
    history_storage_stats: { entries: 6, audioBytes: 4_600_000, textBytes: 400_000, firstAtMs: NOW - 20 * 86400_000 },
    history_entry: ENTRY,
    history_release_ephemeral: null,
    get_stt_models_cmd: [{ id: 'parakeet-ru', name: 'Parakeet RU' }, { id: 'whisper-small', name: 'Whisper Small' }],
    get_stt_downloaded_models_cmd: [{ id: 'parakeet-ru', path: '/m/parakeet-ru' }, { id: 'whisper-small', path: '/m/whisper-small' }],
    get_stt_model_capabilities_cmd: {},
    ...more,
  });
}

// The diary's list in the page: filtered by app and text, paged by limit and an index cursor.
async function serveList(view, all) {
  await view.page.evaluate(
    ([all]) => {
      window.__native.handlers = {
        history_list: ({ query }) => {
          const text = query.text ? query.text.toLowerCase() : null;
          const hits = all.filter((e) => (!query.app || e.appKey === query.app) && (!text || (e.preview ?? '').toLowerCase().includes(text)));
          const from = query.cursor ? query.cursor.index : 0;
          const to = Math.min(hits.length, from + query.limit);
          return { items: hits.slice(from, to), nextCursor: to < hits.length ? { startedAtMs: hits[to].startedAtMs, id: hits[to].id, index: to } : null, textlessExcluded: text ? 1 : 0 };
        },
      };
    },
    [all],
  );
}

// Each entry's record by its id, for the entries a case gives their own; any other id gets
// the shared entry.
async function serveEntries(view, byId) {
  if (Object.keys(byId).length === 0) return;
  await view.page.evaluate(([records, fallback]) => {
    window.__native.handlers.history_entry = ({ entryId }) => records[entryId] ?? fallback;
  }, [byId, ENTRY]);
}

// A WAV clip with a chunk before "data", answered as raw bytes as the shell answers
// history_audio: 3.2 s, or as many samples as `samplesById` gives the entry.
async function serveAudio(view, samplesById = {}) {
  await view.page.evaluate((lengths) => {
    const clip = (samples) => {
      const bytes = new Uint8Array(12 + 24 + 12 + 8 + samples * 2);
      const d = new DataView(bytes.buffer);
      const put = (at, s) => [...s].forEach((c, i) => d.setUint8(at + i, c.charCodeAt(0)));
      put(0, 'RIFF');
      d.setUint32(4, bytes.length - 8, true);
      put(8, 'WAVE');
      put(12, 'fmt ');
      d.setUint32(16, 16, true);
      d.setUint16(20, 1, true);
      d.setUint16(22, 1, true);
      d.setUint32(24, 16000, true);
      d.setUint32(28, 32000, true);
      d.setUint16(32, 2, true);
      d.setUint16(34, 16, true);
      put(36, 'LIST');
      d.setUint32(40, 4, true);
      put(48, 'data');
      d.setUint32(52, samples * 2, true);
      for (let i = 0; i < samples; i += 1) d.setInt16(56 + i * 2, Math.round(Math.sin(i / 9) * 12000 * Math.abs(Math.sin(i / 4000))), true);
      let s = '';
      for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
      return btoa(s);
    };
    const handler = window.webkit.messageHandlers.parlix;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (text) => {
      const m = JSON.parse(text);
      if (m.kind === 'invoke' && m.command === 'history_audio') {
        window.__native.posted.push(m);
        const base64 = clip(lengths[m.payload.entryId] ?? 51200);
        setTimeout(() => window.__PARLIX__.__receive({ type: 'answer', callId: m.callId, ok: true, bytes: base64 }), 1);
        return;
      }
      post(text);
    };
  }, samplesById);
}

async function historyPage(language = 'en', { extra = {}, more = {}, count = 6, items = null, records = {}, samples = {} } = {}) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: commands(language, extra, more) });
  await view.page.locator('[data-testid="settings-pane"][data-tab="general"]').waitFor();
  await serveList(view, items ?? entries(count));
  await serveEntries(view, records);
  await serveAudio(view, samples);
  await view.page.locator('[data-testid="settings-tab-history"]').click();
  return view;
}

const rows = (view) => view.page.locator('[data-testid="history-row"]');
const lastQuery = async (view) => (await view.invoked('history_list')).at(-1).query;

describe('history tab', () => {
  it('narrows the diary by search and by app, newest first under day headers', async () => {
    const view = await historyPage();
    try {
      await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 6);
      assert.ok((await view.page.locator('[data-testid="history-day"]').count()) >= 1);
      await view.page.locator('[data-testid="history-search"]').pressSequentially('  report ', { delay: 30 });
      await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 1);
      assert.deepEqual(await lastQuery(view), { text: 'report', app: null, scenario: null, limit: 50 });
      await view.page.locator('[data-testid="history-search"]').fill('');
      await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 6);
      await view.page.locator('[data-testid="history-filter-app"]').selectOption('org.mozilla.firefox');
      await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 2);
      assert.equal((await lastQuery(view)).app, 'org.mozilla.firefox');
      assert.ok(await view.page.locator('.kt-hist-filter-active').count() === 1);
      await view.page.locator('[data-testid="history-search"]').fill('nothing like this');
      await view.page.getByText('No entries match “nothing like this” with the selected filters.').waitFor();
      await view.page.getByText('1 entry without text is not searched.').waitFor();
      assert.deepEqual(await violations(view), []);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('fits every diary column into the window in both languages, cutting only the text preview', async () => {
    for (const language of ['en', 'ru']) {
      const view = await historyPage(language);
      try {
        await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 6);
        const fit = await view.page.evaluate(() => {
          const scroll = document.querySelector('[data-testid="history-scroll"]');
          const table = document.querySelector('[data-testid="history-table"]');
          const cut = [];
          for (const row of document.querySelectorAll('[data-testid="history-row"], [data-testid="history-table"] thead tr')) {
            [...row.children].forEach((cell, column) => {
              // The text preview is the one column that may end in an ellipsis.
              if (column === 2 && row.dataset.testid === 'history-row') return;
              const inner = cell.querySelector('.kt-hist-app-name, .kt-hist-status') ?? cell;
              if (inner.scrollWidth > inner.clientWidth || cell.scrollWidth > cell.clientWidth) cut.push(`${column}: ${cell.innerText}`);
            });
          }
          return { table: table.getBoundingClientRect().width, scroll: scroll.clientWidth, overflow: scroll.scrollWidth - scroll.clientWidth, cut };
        });
        assert.ok(fit.table <= fit.scroll && fit.overflow === 0, `${language}: ${JSON.stringify(fit)}`);
        assert.deepEqual(fit.cut, [], language);
      } finally {
        await view.close();
      }
    }
  });

  it('loads the next page when the end of the list scrolls into view', async () => {
    const view = await historyPage('en', { count: 120 });
    try {
      await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 50);
      await view.page.locator('[data-testid="history-scroll"]').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 100);
      await view.page.locator('[data-testid="history-scroll"]').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 120);
      const queries = (await view.invoked('history_list')).map((p) => [p.query.limit, p.query.cursor?.index ?? null]);
      assert.deepEqual(queries, [[50, null], [50, 50], [50, 100]]);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('warns before a shorter period deletes entries, and clears the history after confirmation', async () => {
    const view = await historyPage('en', { more: { history_retention_preview: { entries: 12, olderThanMs: new Date(2026, 2, 1).getTime(), bytes: 5_000_000 }, history_clear: null } });
    try {
      await view.page.locator('[data-testid="history-views"] [data-value="storage"]').click();
      await view.page.locator('[data-testid="history-retention"] select').selectOption('7');
      const warning = view.page.locator('[data-testid="history-shrink-warning"]');
      await warning.waitFor();
      assert.match(await warning.innerText(), /12 entries older than March 1 will be deleted — 4\.77 MB/);
      assert.equal(await warning.locator('b').innerText(), '12 entries');
      assert.deepEqual((await view.invoked('history_retention_preview')).map((p) => p.days), [7]);
      await view.page.locator('[data-testid="history-clear"]').click();
      const dialog = view.page.locator('[data-testid="history-dialog"]');
      await dialog.waitFor();
      assert.equal(await view.page.evaluate(() => document.activeElement?.dataset.testid), 'history-dialog-cancel');
      await view.page.keyboard.press('Tab');
      assert.equal(await view.page.evaluate(() => document.activeElement?.dataset.testid), 'history-dialog-confirm');
      await view.page.locator('[data-testid="history-dialog-confirm"]').click();
      await dialog.waitFor({ state: 'detached' });
      assert.equal((await view.invoked('history_clear')).length, 1);
      await view.page.locator('[data-testid="history-shrink-apply"]').click();
      await view.waitForInvoke('save_configuration');
      assert.equal((await view.invoked('save_configuration'))[0].payload.settings.historyRetentionDays, 7);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('sends the re-transcription options, takes a recognition over as the defaults and deletes the entry', async () => {
    const diff = [{ field: 'model', from: 'parakeet-ru', to: 'whisper-small' }];
    const view = await historyPage('en', {
      more: {
        history_retranscribe: { jobId: 4, recognitionId: 'r3' },
        history_defaults_diff: diff,
        history_apply_as_defaults: snapshot('en', { sttLanguage: 'ru', sttDecodeSpeed: 2 }),
        history_delete: null,
      },
    });
    try {
      await rows(view).first().click();
      await view.page.locator('[data-testid="history-entry"]').waitFor();
      await view.page.waitForFunction(() => document.querySelector('[data-testid="history-clock"]')?.textContent === '0:00 / 0:03');
      assert.deepEqual((await view.invoked('history_audio'))[0], { entryId: '0000000000000000', variant: 'captured' });
      await view.page.locator('[data-testid="history-retranscribe"]').click();
      await view.page.locator('[data-testid="history-retx"]').waitFor();
      await view.page.locator('[data-testid="history-retx-model"]').selectOption('whisper-small');
      await view.page.locator('[data-testid="history-retx-vad"]').uncheck();
      await view.page.locator('[data-testid="history-retx-run"]').click();
      await view.waitForInvoke('history_retranscribe');
      assert.deepEqual((await view.invoked('history_retranscribe'))[0], {
        entryId: '0000000000000000',
        params: { modelId: 'whisper-small', language: 'ru', decodeSpeed: 0, decodeMode: 'segmented', hints: true, enhancement: true, vad: false, chunking: true, postprocess: true },
      });
      await view.page.locator('[data-testid="history-compare-open"]').click();
      await view.page.locator('[data-testid="history-compare-summary"]').waitFor();
      await view.page.locator('[data-testid="history-compare-apply"]').click();
      const dialog = view.page.locator('[data-testid="history-defaults"]');
      await dialog.getByText('Whisper Small').waitFor();
      assert.deepEqual((await view.invoked('history_defaults_diff'))[0], { entryId: '0000000000000000', recognitionId: 'r2' });
      await view.page.locator('[data-testid="history-defaults-confirm"]').click();
      await dialog.waitFor({ state: 'detached' });
      assert.deepEqual((await view.invoked('history_apply_as_defaults'))[0], { entryId: '0000000000000000', recognitionId: 'r2', expected: diff });
      // The application saved the defaults itself and announces them; the window saves nothing
      // again, and takes the announced configuration over.
      await view.emit('config-changed', snapshot('en', { sttLanguage: 'ru', sttDecodeSpeed: 2 }));
      await view.page.waitForTimeout(300);
      assert.deepEqual(await view.invoked('save_configuration'), []);
      await view.page.locator('[data-testid="history-more"]').click();
      await view.page.locator('[data-testid="history-menu-delete"]').click();
      await view.page.locator('[data-testid="history-delete-dialog-confirm"]').click();
      await view.page.locator('[data-testid="history-diary"]').waitFor();
      assert.deepEqual(await view.invoked('history_delete'), [{ entryId: '0000000000000000' }]);
      assert.ok((await view.invoked('history_release_ephemeral')).length >= 1);
      assert.deepEqual(await violations(view), []);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('runs a scenario from the apply popover with the provider and model chosen there', async () => {
    const view = await historyPage('en', {
      extra: { providers: [{ id: 'local', name: 'Local engine', baseUrl: 'http://127.0.0.1:11434', apiKind: 'ollama_local', defaultModel: 'qwen3:8b' }] },
      more: {
        history_scenarios_for: [
          { scenarioId: 'fix', title: 'Fix grammar', providerLabel: 'local · qwen3:8b', available: true, reasonCode: null },
          { scenarioId: 'translate', title: 'Translate', providerLabel: null, available: false, reasonCode: 'history.provider_missing' },
        ],
        history_run_scenario: { jobId: 5, runId: 'u1' },
        get_saved_provider_models: { items: ['qwen3:8b', 'llama3:8b'], nextCursor: null, complete: true },
      },
    });
    try {
      await rows(view).first().click();
      await view.page.locator('[data-testid="history-apply-open"]').click();
      const popover = view.page.locator('[data-testid="history-apply"]');
      await popover.getByText('provider not set up').waitFor();
      await view.page.locator('[data-testid="history-apply-input"]').selectOption('r2');
      await view.page.locator('[data-testid="history-apply-provider"]').selectOption('local');
      assert.equal(await view.page.locator('[data-testid="history-apply-model"]').inputValue(), 'qwen3:8b');
      await view.page.locator('[data-testid="history-apply-model"]').fill('llama3:8b');
      await popover.getByText('This run uses llama3:8b from Local engine for every LLM step.', { exact: false }).waitFor();
      await view.page.locator('[data-testid="history-apply-run"]').click();
      await popover.waitFor({ state: 'detached' });
      assert.deepEqual((await view.invoked('history_scenarios_for')).at(-1), { entryId: '0000000000000000', recognitionId: 'r2', providerId: 'local' });
      assert.deepEqual(await view.invoked('history_run_scenario'), [{ entryId: '0000000000000000', recognitionId: 'r2', scenarioId: 'fix', providerId: 'local', model: 'llama3:8b' }]);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('returns to the diary with a notice when the open entry is deleted elsewhere', async () => {
    const view = await historyPage();
    try {
      await rows(view).first().click();
      await view.page.locator('[data-testid="history-entry"]').waitFor();
      await view.page.evaluate(() => {
        delete window.__native.config.commands.history_entry;
        window.__native.config.failing.history_entry = JSON.stringify({ code: 'history.not_found', params: {}, fallback: 'History entry not found' });
      });
      await view.emit('history-changed', { entryId: '0000000000000000' });
      await view.page.locator('[data-testid="history-notice"]').waitFor();
      assert.equal(await view.page.locator('[data-testid="history-notice"]').innerText(), 'The entry was deleted — you are back at the list.\nDismiss');
      assert.equal(await view.page.locator('[data-testid="history-entry"]').count(), 0);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('closes the More menu on a press outside it or on Escape, names providers by name and offers a one-language model no detection', async () => {
    const run = { ...ENTRY.entry.runs[0], id: 'u2', scenario: { ...ENTRY.entry.runs[0].scenario, pipeline: { processors: [{ providerId: 'provider-1798000000000', model: 'gpt-x' }] } }, llm: [{ providerId: 'provider-1798000000000', model: 'gpt-x', durationMs: 900 }] };
    const view = await historyPage('en', {
      extra: { providers: [{ id: 'provider-1798000000000', name: 'My cloud', baseUrl: 'https://api.example.com/v1', apiKeySet: true, apiKind: 'openaiCompatible', defaultModel: 'gpt-x' }] },
      more: {
        history_entry: { ...ENTRY, entry: { ...ENTRY.entry, runs: [run] } },
        get_stt_models_cmd: [{ id: 'parakeet-ru', name: 'Parakeet RU', languages: ['ru'] }, { id: 'whisper-small', name: 'Whisper Small', languages: ['ru', 'en', 'de'] }],
      },
    });
    try {
      await rows(view).first().click();
      await view.page.waitForFunction(() => /0:03$/.test(document.querySelector('[data-testid="history-clock"]')?.textContent ?? ''));
      const menu = view.page.locator('[data-testid="history-menu"]');
      await view.page.locator('[data-testid="history-more"]').click();
      await menu.waitFor();
      await view.page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      await view.page.locator('[data-testid="history-more"]').click();
      await menu.waitFor();
      await view.page.locator('[data-testid="history-transcript"] h3').click();
      await menu.waitFor({ state: 'detached' });

      const runs = await view.page.locator('[data-testid="history-transcript"] select').nth(1).locator('option').allInnerTexts();
      assert.ok(runs.some((text) => text.includes('My cloud · gpt-x')), runs.join('\n'));
      assert.ok(runs.every((text) => !text.includes('provider-1798')), runs.join('\n'));

      await view.page.locator('[data-testid="history-retranscribe"]').click();
      await view.page.locator('[data-testid="history-retx"]').waitFor();
      const languages = view.page.locator('[data-testid="history-retx-language"] option');
      assert.deepEqual(await languages.evaluateAll((options) => options.map((o) => o.value)), ['ru']);
      await view.page.locator('[data-testid="history-retx-model"]').selectOption('whisper-small');
      assert.deepEqual(await languages.evaluateAll((options) => options.map((o) => o.value)), ['auto', 'ru', 'en']);
      await view.page.locator('[data-testid="history-retx-beam"]').fill('3');
      const value = view.page.locator('[data-testid="history-retx-beam-value"]');
      assert.equal(await value.innerText(), 'beam 4');
      const slider = await view.page.locator('[data-testid="history-retx-beam"]').boundingBox();
      const label = await value.boundingBox();
      assert.ok(label.x >= slider.x + slider.width, `the value at ${label.x} starts inside the slider ending at ${slider.x + slider.width}`);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('keeps an app name on one line that ends in an ellipsis, with the whole name as its tooltip', async () => {
    const name = 'Outsidereceiver Studio';
    const items = entries(3).map((e, i) => (i === 0 ? { ...e, appKey: 'com.example.outsidereceiver', app: { name, bundleId: 'com.example.outsidereceiver' } } : e));
    for (const language of ['en', 'ru']) {
      const view = await historyPage(language, { items });
      try {
        await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 3);
        const shown = await rows(view).first().locator('.kt-hist-app-name').evaluate((el) => {
          const style = getComputedStyle(el);
          const text = document.createRange();
          text.selectNodeContents(el);
          const lines = new Set([...text.getClientRects()].map((r) => Math.round(r.top))).size;
          return { text: el.textContent, title: el.title, lines, whiteSpace: style.whiteSpace, textOverflow: style.textOverflow, cut: el.scrollWidth > el.clientWidth };
        });
        assert.deepEqual(shown, { text: name, title: name, lines: 1, whiteSpace: 'nowrap', textOverflow: 'ellipsis', cut: true }, language);
      } finally {
        await view.close();
      }
    }
  });

  it('gives a clip one length in the diary, in its entry\'s header and in its player', async () => {
    // Listed and recorded lengths, and what each shows: the rounded seconds everywhere.
    const cases = [
      [3500, '0:04'],
      [3600, '0:04'],
      [59_500, '1:00'],
      [3200, '0:03'],
    ];
    const items = cases.map(([ms], i) => ({ ...entries(1)[0], id: `d${String(i).padStart(15, '0')}`, startedAtMs: NOW - i * 60_000, durationMs: ms }));
    const records = Object.fromEntries(items.map((item) => [item.id, { ...ENTRY, entry: { ...ENTRY.entry, id: item.id, startedAtMs: item.startedAtMs, durationMs: item.durationMs } }]));
    const samples = Object.fromEntries(items.map((item) => [item.id, (item.durationMs * 16000) / 1000]));
    const view = await historyPage('en', { items, records, samples });
    try {
      await view.page.waitForFunction((n) => document.querySelectorAll('[data-testid="history-row"]').length === n, items.length);
      const seen = [];
      for (let i = 0; i < items.length; i += 1) {
        const listed = await rows(view).nth(i).locator('td').nth(4).innerText();
        await rows(view).nth(i).click();
        await view.page.locator(`[data-testid="history-entry"][data-entry-id="${items[i].id}"]`).waitFor();
        await view.page.waitForFunction(() => /^0:00 \/ \d+:\d\d$/.test(document.querySelector('[data-testid="history-clock"]')?.textContent ?? '') && !document.querySelector('[data-testid="history-play"]').disabled);
        const header = (await view.page.locator('.kt-hist-entry-title .kt-muted').innerText()).split(' · ').at(-1);
        const player = (await view.page.locator('[data-testid="history-clock"]').textContent()).split(' / ')[1];
        seen.push([items[i].durationMs, { listed, header, player }]);
        await view.page.locator('[data-testid="history-back"]').click();
        await view.page.locator('[data-testid="history-diary"]').waitFor();
      }
      assert.deepEqual(seen, cases.map(([ms, text]) => [ms, { listed: text, header: text, player: text }]));
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('keeps Play and Pause one width in both languages, so the waveform beside them stays put', async () => {
    for (const language of ['en', 'ru']) {
      // Half a minute, so that it still plays while it is measured.
      const view = await historyPage(language, { samples: { '0000000000000000': 30 * 16000 } });
      try {
        await rows(view).first().click();
        await view.page.waitForFunction(() => /^0:00 \/ 0:30$/.test(document.querySelector('[data-testid="history-clock"]')?.textContent ?? ''));
        const play = view.page.locator('[data-testid="history-play"]');
        const measure = () =>
          view.page.evaluate(() => {
            const button = document.querySelector('[data-testid="history-play"]');
            const box = button.getBoundingClientRect();
            return { width: box.width, height: box.height, fits: button.scrollWidth <= button.clientWidth, wave: document.querySelector('[data-testid="history-wave"]').getBoundingClientRect().left };
          });
        const paused = await measure();
        const pause = language === 'ru' ? 'Пауза' : 'Pause';
        await play.click();
        await view.page.waitForFunction((label) => document.querySelector('[data-testid="history-play"]').getAttribute('aria-label') === label, pause);
        const playing = await measure();
        await play.click();
        assert.deepEqual(playing, paused, language);
        assert.ok(paused.fits, `${language}: ${JSON.stringify(paused)}`);
      } finally {
        await view.close();
      }
    }
  });

  it('marks the entry\'s shown tab as chosen and its tabs that have nothing to show as disabled, in both modes', async () => {
    const bare = `e${'0'.repeat(15)}`;
    const items = entries(6).map((e, i) => (i === 1 ? { ...e, id: bare } : e));
    const records = { [bare]: { ...ENTRY, entry: { ...ENTRY.entry, id: bare, recognitions: [], runs: [] } } };
    // Each tab of the entry's text: whether it is shown, whether it takes a press, and its look.
    const tabs = (view) =>
      view.page.locator('[data-testid="history-entry"] [role="tab"].kt-segment').evaluateAll((buttons) =>
        buttons.map((button) => {
          const style = getComputedStyle(button);
          return { text: button.textContent, selected: button.getAttribute('aria-selected') === 'true', disabled: button.disabled, look: `${style.backgroundColor} ${style.boxShadow}`, opacity: Number(style.opacity) };
        }),
      );
    for (const appearance of ['dark', 'light']) {
      const view = await historyPage('en', { extra: { appearance }, items, records });
      try {
        await rows(view).first().click();
        await view.page.locator('[data-testid="history-entry"] [role="tab"].kt-segment').first().waitFor();
        const shown = await tabs(view);
        const chosen = shown.filter((tab) => tab.selected);
        const others = shown.filter((tab) => !tab.selected);
        assert.ok(chosen.length === 1 && others.length > 0, JSON.stringify(shown));
        for (const other of others) assert.notEqual(chosen[0].look, other.look, `${appearance}: ${JSON.stringify(shown)}`);
        // A press on another tab moves the chosen look with it.
        const next = others.find((tab) => !tab.disabled);
        assert.ok(next, JSON.stringify(shown));
        await view.page.locator('[data-testid="history-entry"] [role="tab"].kt-segment', { hasText: next.text }).click();
        const after = await tabs(view);
        assert.deepEqual(after.filter((tab) => tab.selected).map((tab) => [tab.text, tab.look]), [[next.text, chosen[0].look]], `${appearance}: ${JSON.stringify(after)}`);

        await view.page.locator('[data-testid="history-back"]').click();
        await rows(view).nth(1).click();
        await view.page.locator(`[data-testid="history-entry"][data-entry-id="${bare}"]`).waitFor();
        const empty = await tabs(view);
        assert.ok(empty.some((tab) => tab.disabled), JSON.stringify(empty));
        for (const tab of empty) assert.ok(tab.disabled ? tab.opacity < 0.6 : tab.opacity === 1, `${appearance}: ${JSON.stringify(empty)}`);
      } finally {
        await view.close();
      }
    }
  });

  it('draws the storage view\'s radios as rings, the chosen one with the accent\'s dot, in both modes', async () => {
    for (const appearance of ['dark', 'light']) {
      const view = await historyPage('en', { extra: { appearance, historyMode: 'text_only' } });
      try {
        await view.page.locator('[data-testid="history-views"] [data-value="storage"]').click();
        await view.page.locator('[data-testid="history-mode"]').waitFor();
        const radios = await view.page.locator('[data-testid="history-mode"] input[type="radio"]').evaluateAll((inputs) =>
          inputs.map((input) => {
            const style = getComputedStyle(input);
            return { checked: input.checked, appearance: style.appearance, fill: style.backgroundColor, dot: style.backgroundImage.startsWith('radial-gradient'), ring: style.borderTopColor, ground: getComputedStyle(document.querySelector('[data-testid="settings-pane"]').closest('.kt-window')).backgroundColor };
          }),
        );
        assert.equal(radios.length, 3);
        for (const radio of radios) {
          assert.equal(radio.appearance, 'none', JSON.stringify(radio));
          assert.equal(radio.dot, radio.checked, JSON.stringify(radio));
          // Unfilled: the page shows through the ring, which stands out from it as a control must.
          assert.match(radio.fill, /rgba\(0, 0, 0, 0\)|transparent/, JSON.stringify(radio));
          assert.ok(contrast(parseColour(radio.ring), parseColour(radio.ground)) >= 3, `${appearance}: ${JSON.stringify(radio)}`);
        }
      } finally {
        await view.close();
      }
    }
  });

  it('takes screenshots of the diary, the storage view and the entry view', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const language of ['en', 'ru']) {
      const view = await historyPage(language);
      try {
        await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 6);
        await view.page.screenshot({ path: join(SHOTS, `history-chromium-${language}-diary.png`) });
        await view.page.locator('[data-testid="history-views"] [data-value="storage"]').click();
        await view.page.locator('[data-testid="history-usage"]').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `history-chromium-${language}-storage.png`) });
        await view.page.locator('[data-testid="history-views"] [data-value="diary"]').click();
        await rows(view).first().click();
        await view.page.waitForFunction(() => /0:03$/.test(document.querySelector('[data-testid="history-clock"]')?.textContent ?? ''));
        await view.page.screenshot({ path: join(SHOTS, `history-chromium-${language}-entry.png`) });
        // Paused a second in, then played to its end: the button offers play again.
        const play = view.page.locator('[data-testid="history-play"]');
        const labels = language === 'ru' ? { play: 'Слушать', pause: 'Пауза' } : { play: 'Play', pause: 'Pause' };
        await play.click();
        await view.page.waitForFunction(() => /^0:01 /.test(document.querySelector('[data-testid="history-clock"]').textContent));
        assert.equal(await play.getAttribute('aria-label'), labels.pause);
        await play.click();
        assert.equal(await play.getAttribute('aria-label'), labels.play);
        await view.page.screenshot({ path: join(SHOTS, `history-chromium-${language}-entry-paused.png`) });
        await play.click();
        await view.page.waitForFunction((label) => document.querySelector('[data-testid="history-play"]').getAttribute('aria-label') === label, labels.play);
        assert.equal(await view.page.locator('[data-testid="history-clock"]').textContent(), '0:03 / 0:03');
        await view.page.screenshot({ path: join(SHOTS, `history-chromium-${language}-entry-played.png`) });
        await view.page.locator('[data-testid="history-compare-open"]').click();
        await view.page.locator('[data-testid="history-compare-summary"]').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `history-chromium-${language}-entry-split.png`) });
        await view.page.locator('[data-testid="history-compare-layout"] [data-value="unified"]').click();
        await view.page.locator('[data-testid="history-unified"]').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `history-chromium-${language}-entry-unified.png`) });
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  });
});

describe('history tab in the dark mode', () => {
  it('takes screenshots of a long app name, the radios, the player playing and paused, and an entry without recognitions', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    mkdirSync(SHOTS, { recursive: true });
    const bare = `e${'0'.repeat(15)}`;
    const items = entries(6).map((e, i) => (i === 0 ? { ...e, appKey: 'com.example.outsidereceiver', app: { name: 'Outsidereceiver Studio', bundleId: 'com.example.outsidereceiver' } } : i === 1 ? { ...e, id: bare } : e));
    const records = { [bare]: { ...ENTRY, entry: { ...ENTRY.entry, id: bare, recognitions: [], runs: [] } } };
    for (const language of ['en', 'ru']) {
      const view = await historyPage(language, { extra: { appearance: 'dark' }, items, records, samples: { '0000000000000000': 30 * 16000 } });
      const shoot = (name) => view.page.screenshot({ path: join(SHOTS, `history-chromium-${language}-dark-${name}.png`) });
      try {
        await view.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-row"]').length === 6);
        assert.equal(await view.page.evaluate(() => document.documentElement.dataset.themeMode), 'dark');
        await shoot('diary');
        await view.page.locator('[data-testid="history-views"] [data-value="storage"]').click();
        await view.page.locator('[data-testid="history-mode"]').waitFor();
        await shoot('storage');
        await view.page.locator('[data-testid="history-views"] [data-value="diary"]').click();
        await rows(view).first().click();
        await view.page.waitForFunction(() => /^0:00 \/ 0:30$/.test(document.querySelector('[data-testid="history-clock"]')?.textContent ?? ''));
        const play = view.page.locator('[data-testid="history-play"]');
        await play.click();
        await view.page.waitForFunction(() => /^0:01 /.test(document.querySelector('[data-testid="history-clock"]').textContent));
        await shoot('entry-playing');
        await play.click();
        await shoot('entry-paused');
        await view.page.locator('[data-testid="history-back"]').click();
        await rows(view).nth(1).click();
        await view.page.locator(`[data-testid="history-entry"][data-entry-id="${bare}"]`).waitFor();
        await view.page.getByText(language === 'ru' ? 'Распознаваний нет' : 'No recognition').waitFor();
        await shoot('entry-without-recognitions');
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  });
});
