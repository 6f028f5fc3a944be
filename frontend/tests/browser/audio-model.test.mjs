// The audio tab's model sub-tab in Chromium over the scripted native side: a catalog download
// from its start through progress to the activation of the path it answered, a stop, a custom
// folder that fails its check, and screenshots in both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { answerOperations, openPage, serverAndBrowser, settingsWindowCommands, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const PACKED = '/opt/parlix/resources/models/stt/pocketsphinx-en-us';
const INSTALLED_DIR = '/home/user/.local/share/parlix/models/stt';

const CATALOG = [
  { id: 'pocketsphinx-en-us', name: 'Pocketsphinx English', description: 'Small English model for dictation on the CPU.', size_mb: 38, quantization: 'f32', languages: ['en'], recommended: true, accuracy: 5, speed: 9, metrics_url: 'https://example.test/metrics', reference_model: 'whisper-small', sha256: '' },
  { id: 'parakeet-ru', name: 'Parakeet Russian', description: 'Russian dictation model.', size_mb: 640, quantization: 'q8_0', languages: ['ru'], accuracy: 8, speed: 7, reference_model: 'whisper-large-v3' },
  { id: 'multilingual-xl', name: 'Multilingual XL', description: 'Many languages, slower.', size_mb: 1843, quantization: 'q5_k', languages: ['en', 'de', 'ar', 'ja', 'hi'], accuracy: 9, speed: 3, output_behavior: 'translates_to_english' },
];
const CAPABILITIES = {
  'pocketsphinx-en-us': { speech_language: 'unsupported', decode_speed: 'supported', term_hints: 'unsupported', digit_normalization: 'supported', long_audio_chunking: 'supported' },
};

const shared = serverAndBrowser();

function commands(language, settings = {}, more = {}) {
  return settingsWindowCommands(language, { recordingHotkey: 'Ctrl+Space', sttModelPath: { kind: 'configured', path: PACKED }, ...settings }, {
    take_settings_route: { requestId: 1, target: { kind: 'sttModel' }, recoverySessionId: null },
    discard_flow_recovery: null,
    get_stt_models_cmd: CATALOG,
    get_stt_downloaded_models_cmd: [{ id: 'pocketsphinx-en-us', path: PACKED, installedSha256: null }],
    get_stt_model_capabilities_cmd: CAPABILITIES,
    get_active_downloads_cmd: [],
    get_stt_status_cmd: { device: 'cpu' },
    get_stt_model_replacement_cmd: null,
    cancel_stt_download_cmd: null,
    ...more,
  });
}

async function modelPage(language = 'en', settings = {}, more = {}) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: commands(language, settings, more), reducedMotion: 'reduce' });
  await view.page.locator('[data-testid="audio-model"]').waitFor();
  // Downloads answer when the test says so.
  await view.page.evaluate(() => {
    window.__downloads = {};
    window.__native.handlers = {
      download_stt_model_cmd: ({ modelId }) => new Promise((resolve, reject) => (window.__downloads[modelId] = { resolve, reject })),
    };
  });
  return view;
}

const row = (view, id) => view.page.locator(`[data-testid="model-row-${id}"]`);
const chip = (view, id) => row(view, id).locator('[data-testid="model-chip"]');
const progress = (view, id, value, phase = 'downloading') =>
  view.emit('download-progress', { kind: 'stt', model_id: id, bytes_downloaded: value * 6400000, total_bytes: 640000000, progress: value, phase });
const finish = (view, id, path) => view.page.evaluate(([m, p]) => window.__downloads[m].resolve(p), [id, path]);

// Stops the running download from its row in the open picker and ends it as the native side
// does: the cancelled completion, then the download command's own refusal.
async function stopDownload(view, id) {
  await view.page.locator(`[data-testid="model-stop-${id}"]`).click();
  await view.waitForInvoke('cancel_stt_download_cmd');
  assert.deepEqual(await view.invoked('cancel_stt_download_cmd'), [{ modelId: id }]);
  await view.page.locator(`[data-testid="model-stop-${id}"]:disabled`).waitFor();
  await view.emit('download-completed', { kind: 'stt', modelId: id, success: false, error: '{"code":"download.cancelled","params":{},"fallback":"Download cancelled"}' });
  await view.page.evaluate((m) => window.__downloads[m].reject('Download cancelled'), id);
  await view.page.locator(`[data-testid="model-stop-${id}"]`).waitFor({ state: 'detached' });
}

// Opens the custom-model panel, chooses a folder that the worker refuses and asks for its check.
async function refuseCustomFolder(view) {
  await answerOperations(view, { 'dialog.open': '/home/user/models/broken' });
  await view.page.evaluate(() => {
    window.__native.handlers.validate_stt_model_path_cmd = () => Promise.reject('The folder holds no .gguf model file');
  });
  await view.page.locator('[data-testid="model-more-actions"]').click();
  await view.page.locator('[data-testid="model-connect-custom"]').click();
  await view.page.locator('[data-testid="model-custom-browse"]').click();
  await view.page.locator('[data-testid="model-custom-folder"]', { hasText: '/home/user/models/broken' }).waitFor();
  await view.page.locator('[data-testid="model-custom-validate"]').click();
  await view.page.locator('[data-testid="model-custom-status"][role="alert"]').waitFor();
}

async function clean(view) {
  assert.deepEqual(await violations(view), []);
  assert.deepEqual(view.problems, []);
}

describe('audio tab, model sub-tab', () => {
  it('downloads a catalog model with progress, then activates the path the download answered', async () => {
    const view = await modelPage();
    try {
      await view.page.locator('[data-testid="model-picker-button"]').click();
      await row(view, 'parakeet-ru').click();
      await view.waitForInvoke('download_stt_model_cmd');
      assert.deepEqual(await view.invoked('download_stt_model_cmd'), [{ modelId: 'parakeet-ru' }]);
      await view.page.locator('[data-testid="model-picker-button"][data-row="parakeet-ru"]').waitFor();
      await progress(view, 'parakeet-ru', 37.4);
      await view.page.locator('[data-testid="model-picker-button"]', { hasText: '37%' }).waitFor();
      await progress(view, 'parakeet-ru', 100, 'verifying');
      await view.page.locator('[data-testid="model-picker-button"]', { hasText: 'Verifying 100%' }).waitFor();
      const path = `${INSTALLED_DIR}/parakeet-ru`;
      await view.answer('get_stt_downloaded_models_cmd', [
        { id: 'pocketsphinx-en-us', path: PACKED, installedSha256: null },
        { id: 'parakeet-ru', path, installedSha256: null },
      ]);
      await finish(view, 'parakeet-ru', path);
      await view.waitForInvoke('save_configuration');
      const [{ payload }] = await view.invoked('save_configuration');
      assert.deepEqual(payload.settings.sttModelPath, { kind: 'configured', path });
      assert.deepEqual(payload.dirtySettingsKeys, ['sttModelPath']);
      assert.equal(payload.scenariosDirty, false);
      await view.emit('config-changed', snapshot('en', { sttModelPath: { kind: 'configured', path } }));
      await view.page.locator('[data-testid="model-switch-note"]', { hasText: 'Switched to Parakeet Russian.' }).waitFor();
      await view.page.locator('[data-testid="model-row-parakeet-ru"]').waitFor({ state: 'detached' });
      await clean(view);
    } finally {
      await view.close();
    }
  });

  it('stops a running download; the completion event ends it without an error', async () => {
    const view = await modelPage();
    try {
      await view.page.locator('[data-testid="model-picker-button"]').click();
      await row(view, 'multilingual-xl').click();
      await view.waitForInvoke('download_stt_model_cmd');
      await progress(view, 'multilingual-xl', 12);
      await view.page.locator('[data-testid="model-picker-button"]').click();
      await stopDownload(view, 'multilingual-xl');
      assert.match(await chip(view, 'multilingual-xl').innerText(), /↓ q5_k · 1\.8 GiB/);
      assert.equal(await view.page.locator('[data-testid="model-download-error"]').count(), 0);
      assert.equal((await view.invoked('save_configuration')).length, 0);
      await clean(view);
    } finally {
      await view.close();
    }
  });

  it('refuses a custom folder that fails its check and offers no Use', async () => {
    const view = await modelPage('en', {}, {});
    try {
      await refuseCustomFolder(view);
      await view.page.locator('[data-testid="model-custom-status"]', { hasText: 'Model incompatible: The folder holds no .gguf model file' }).waitFor();
      assert.equal(await view.page.locator('[data-testid="model-custom-use"]').count(), 0);
      assert.deepEqual(await view.invoked('validate_stt_model_path_cmd'), [{ modelPath: '/home/user/models/broken' }]);
      await clean(view);
    } finally {
      await view.close();
    }
  });

  it('takes screenshots of the model sub-tab', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const language of ['ru', 'en']) {
      const view = await modelPage(language, { appearance: 'dark' });
      try {
        await view.page.locator('[data-testid="capability-term_hints"][data-state="unsupported"]').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `audio-model-chromium-${language}.png`), fullPage: true });
        await view.page.locator('[data-testid="model-picker-button"]').click();
        await row(view, 'multilingual-xl').click();
        await view.waitForInvoke('download_stt_model_cmd');
        await progress(view, 'multilingual-xl', 42);
        await view.page.locator('[data-testid="model-picker-button"]').click();
        await chip(view, 'multilingual-xl').filter({ hasText: '42%' }).waitFor();
        await view.page.locator('[data-testid="model-info-multilingual-xl"]').hover();
        await view.page.locator('[data-testid="model-preview"]').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `audio-model-chromium-${language}-picker-downloading.png`) });
        // The custom folder's failure is pictured on its own: the download ends first and the
        // closed picker is back on the active model, without the download's percent.
        await view.page.mouse.move(0, 0);
        await stopDownload(view, 'multilingual-xl');
        await view.page.locator('[data-testid="model-picker-button"]').click();
        await view.page.locator('[data-testid="model-picker-button"][aria-expanded="false"][data-row="pocketsphinx-en-us"]').waitFor();
        assert.doesNotMatch(await view.page.locator('[data-testid="model-picker-button"]').innerText(), /%/);
        await refuseCustomFolder(view);
        await view.page.screenshot({ path: join(SHOTS, `audio-model-chromium-${language}-custom-failed.png`), fullPage: true });
        await clean(view);
      } finally {
        await view.close();
      }
    }
  });
});
