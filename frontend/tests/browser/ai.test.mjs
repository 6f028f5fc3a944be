// The AI tab in Chromium over the scripted native side: a preset provider verified and saved
// with its models, a failed verification pointing at its field, the refusal of a key over
// plain HTTP to a public host, the ChatGPT sign-in from the disclaimer to sign-out, and the local
// engine card downloading a model and showing its memory panel; screenshots of each state in
// both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, settingsWindowCommands, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const GB = 1024;
const LOCAL = { id: 'local-engine', name: 'Local engine', baseUrl: '', apiKeySet: false, defaultModel: '', apiKind: 'localEngine', auth: 'missing', maxRetries: 2, timeoutSecs: 60 };

const MEMORY = {
  system: { totalMib: 16 * GB, usedMib: 7 * GB, gpuLimitMib: null, pressure: 'normal' },
  engine: null,
  target: { modelId: 'qwen-small', contextSize: 8192, totalMib: 3 * GB, weightsMib: 2.2 * GB, kvMib: 0.5 * GB, overheadMib: 0.3 * GB, maxContext: 32768, verdict: 'fits' },
  contextOptions: [
    { tokens: 4096, custom: false, totalMib: 2.7 * GB, verdict: 'fits' },
    { tokens: 8192, custom: false, totalMib: 3 * GB, verdict: 'fits' },
    { tokens: 32768, custom: false, totalMib: 6 * GB, verdict: 'fits' },
    { tokens: 131072, custom: false, totalMib: 22 * GB, verdict: 'doesNotFit' },
  ],
  program: { path: '/home/user/.local/bin/llama-server', source: 'llamaCpp' },
};
const CATALOG = [
  { id: 'qwen-small', name: 'Qwen Small', description: 'Fast rewriting on any computer', size_mb: 2100, sha256: 'a'.repeat(64), recommended: true, context_length: 32768, min_ram_gb: 8 },
  { id: 'gemma-mid', name: 'Gemma Mid', description: 'Better answers, more memory', size_mb: 5200, sha256: 'b'.repeat(64), recommended: false, context_length: 131072, min_ram_gb: 16 },
];

const shared = serverAndBrowser();

function commands(language, extra = {}, more = {}) {
  return settingsWindowCommands(language, { providers: [LOCAL], ...extra }, {
    sso_status: { connected: false, accountId: null, planType: null, defaultModel: null },
    get_engine_memory_cmd: MEMORY,
    get_llm_models_cmd: CATALOG,
    get_llm_downloaded_models_cmd: [],
    get_active_downloads_cmd: [],
    get_llm_guard_default_cmd: { fewShot: true, outputCheck: 'block' },
    ...more,
  });
}

async function aiTab(language = 'en', extra = {}, more = {}) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: commands(language, extra, more) });
  await view.page.locator('[data-testid="settings-tab-ai"]').click();
  await view.page.locator('[data-testid="ai-tab"]').waitFor();
  await view.waitForInvoke('sso_status');
  return view;
}

// With `footer`, the open card's check footer is scrolled into view first.
async function shoot(view, name, { footer = false } = {}) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  if (footer) await view.page.locator('[data-testid="ai-verify"]').scrollIntoViewIfNeeded();
  await view.page.evaluate(() => document.fonts.ready);
  await view.page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

const lastSave = async (view) => {
  const saves = await view.invoked('save_configuration');
  return saves.length ? saves[saves.length - 1].payload : null;
};

async function clean(view) {
  assert.deepEqual(await violations(view), []);
  assert.deepEqual(view.problems, []);
}

describe('AI tab', () => {
  for (const language of ['en', 'ru']) {
    it(`adds a preset, verifies its typed key, lists the models and saves it (${language})`, async () => {
      const view = await aiTab(language);
      try {
        await shoot(view, `ai-tab-${language}`);
        await view.page.locator('[data-testid="ai-add-provider"]').click();
        await shoot(view, `ai-add-menu-${language}`);
        await view.page.locator('[data-testid="ai-preset-OpenRouter"]').click();
        const name = view.page.locator('[data-testid="ai-field-name"]');
        assert.equal(await name.inputValue(), 'OpenRouter');
        assert.equal(await name.evaluate((n) => n === document.activeElement), true);
        assert.equal(await view.page.locator('[data-testid="ai-field-baseUrl"]').inputValue(), 'https://openrouter.ai/api/v1');
        await view.page.locator('[data-testid="ai-field-apiKey"]').fill('  sk-or-test  ');
        await view.page.evaluate(() => {
          window.__native.handlers = {
            verify_and_save_provider: () => new Promise((resolve) => { window.__release = () => resolve({ state: 'modelsLoaded', models: { items: ['openai/gpt-4o-mini', 'mistral/small'], nextCursor: null, complete: true } }); }),
          };
        });
        await view.page.locator('[data-testid="ai-verify"]').click();
        await view.page.locator('[data-testid="ai-check-status"][data-status="pending"]').waitFor();
        await shoot(view, `ai-provider-checking-${language}`, { footer: true });
        await view.page.evaluate(() => window.__release());
        await view.page.locator('[data-testid="ai-check-status"][data-status="success"]').waitFor();
        const [call] = await view.invoked('verify_and_save_provider');
        assert.equal(call.input.keyMode, 'replace');
        assert.equal(call.input.apiKey, 'sk-or-test');
        assert.equal(call.input.provider.name, 'OpenRouter');
        assert.equal(call.input.provider.baseUrl, 'https://openrouter.ai/api/v1');
        // Verified without a model, the card says that one is still needed, until one is picked.
        const needed = { en: 'Connected — pick a default model to save this provider', ru: 'Подключено — выберите модель по умолчанию, чтобы сохранить провайдера' };
        assert.equal(await view.page.locator('[data-testid="ai-check-status"]').textContent(), needed[language]);
        await shoot(view, `ai-provider-needs-model-${language}`, { footer: true });

        // The models of the verification seed the list; no request for them.
        await view.page.locator('[data-testid="ai-model-picker"] button[aria-haspopup="listbox"]').click();
        await view.page.locator('.kt-picker-option[data-key="mistral/small"]').click();
        assert.equal((await view.invoked('get_saved_provider_models')).length, 0);
        assert.equal(await view.page.locator('[data-testid="ai-check-status"]').textContent(), language === 'ru' ? 'Подключено' : 'Connected');
        await shoot(view, `ai-provider-connected-${language}`, { footer: true });
        await view.waitForInvoke('save_configuration');
        await view.page.waitForFunction(() => {
          const saves = window.__native.posted.filter((m) => m.command === 'save_configuration');
          return saves.length && saves[saves.length - 1].payload.payload.settings.providers.some((p) => p.defaultModel === 'mistral/small');
        });
        const saved = (await lastSave(view)).settings;
        const provider = saved.providers.find((p) => p.name === 'OpenRouter');
        assert.equal(provider.apiKeySet, true);
        assert.equal(provider.auth, 'keySet');
        assert.equal(saved.defaultProviderId, provider.id);
        assert.ok(!JSON.stringify(saved).includes('sk-or-test'), 'the key stays out of the settings');
        await clean(view);
      } finally {
        await view.close();
      }
    });
  }

  // A stored provider whose server has stopped: its Test fails, and so does its model list, with
  // the application's own error (whose fallback is in the application's language).
  const PEER = { id: 'p-peer', name: 'Loopback peer', baseUrl: 'http://127.0.0.1:9/v1', apiKeySet: true, defaultModel: 'peer-model', apiKind: 'openaiCompatible', auth: 'keySet', maxRetries: 2, timeoutSecs: 60 };
  const STOPPED = JSON.stringify({ code: 'llm.connection_failed', fallback: 'Не удалось подключиться к http://127.0.0.1:9/v1 — проверьте Base URL и сеть.' });
  const UNREACHABLE = { state: 'failed', error: { code: 'networkFailure', message: 'Could not reach 127.0.0.1.', field: 'baseUrl', detail: 'Failed to connect to 127.0.0.1 port 9 after 0 ms: Could not connect to server' } };
  const LIST_FAILED = {
    en: 'Could not load: Could not connect to the LLM. Check the endpoint address and your network connection.',
    ru: 'Не удалось загрузить: Не удалось подключиться к LLM. Проверьте адрес endpoint и подключение к сети.',
  };
  for (const language of ['en', 'ru']) {
    for (const appearance of ['light', 'dark']) {
      it(`a provider whose server stopped says so in its model list, inside its card (${language}, ${appearance})`, async () => {
        const view = await aiTab(language, { appearance, providers: [LOCAL, PEER], defaultProviderId: PEER.id });
        try {
          await view.page.waitForFunction((mode) => document.documentElement.dataset.themeMode === mode, appearance);
          await view.page.evaluate(([stopped, unreachable]) => {
            window.__native.handlers = { verify_and_save_provider: () => unreachable, get_saved_provider_models: () => Promise.reject(stopped) };
          }, [STOPPED, UNREACHABLE]);
          await view.page.locator(`[data-testid="ai-card-head-${PEER.id}"]`).click();
          await view.page.locator('[data-testid="ai-verify"]').click();
          await view.page.locator('[data-testid="ai-check-status"][data-status="error"]').waitFor();
          await view.page.locator('[data-testid="ai-model-picker"] button[aria-haspopup="listbox"]').click();
          const failed = view.page.locator('[data-testid="picker-load-failed"]');
          await failed.waitFor();
          const text = await failed.innerText();
          assert.ok(text.includes(LIST_FAILED[language]), text);
          assert.ok(!text.includes('{'), text);
          // The open list stays within the provider's card, clear of the sidebar.
          const card = await view.page.locator(`[data-testid="ai-card-body-${PEER.id}"]`).boundingBox();
          const list = await failed.evaluate((e) => {
            const r = e.closest('.kt-layer').getBoundingClientRect();
            return { left: r.left, right: r.right };
          });
          assert.ok(list.left >= card.x - 0.5 && list.right <= card.x + card.width + 0.5, JSON.stringify({ card, list }));
          await shoot(view, `ai-model-list-failed-${language}-${appearance}`);
          await clean(view);
        } finally {
          await view.close();
        }
      });
    }
  }

  for (const [language, appearance] of [['en', 'light'], ['en', 'dark'], ['ru', 'light'], ['ru', 'dark']]) {
    it(`a provider added and verified asks for its model with no failed save meanwhile (${language}, ${appearance})`, async () => {
      const view = await aiTab(language, { appearance });
      try {
        await view.page.evaluate(() => {
          window.__native.handlers = { verify_and_save_provider: () => ({ state: 'modelsLoaded', models: { items: ['openai/gpt-4o-mini', 'mistral/small'], nextCursor: null, complete: true } }) };
        });
        await view.page.locator('[data-testid="ai-add-provider"]').click();
        await view.page.locator('[data-testid="ai-preset-OpenRouter"]').click();
        await view.page.locator('[data-testid="ai-field-apiKey"]').fill('sk-or-test');
        await view.page.locator('[data-testid="ai-verify"]').click();
        await view.page.locator('[data-testid="ai-check-status"][data-status="success"]').waitFor();
        // Longer than the window's save delay: whatever it saves meanwhile must not fail.
        await view.page.waitForTimeout(2500);
        const bar = view.page.locator('[data-testid="settings-status"]');
        assert.notEqual(await bar.getAttribute('data-status'), 'failed', await bar.innerText());
        assert.equal(await view.page.locator('[data-testid="settings-retry-save"]').count(), 0);
        await shoot(view, `ai-add-provider-needs-model-${language}-${appearance}`, { footer: true });
        await clean(view);
      } finally {
        await view.close();
      }
    });
  }

  it('shows a failed verification at its field and keeps the edits unsaved', async () => {
    const view = await aiTab('en', {}, { verify_and_save_provider: { state: 'failed', error: { code: 'authRejected', message: 'The API key was rejected.', field: 'apiKey' } } });
    try {
      await view.page.locator('[data-testid="ai-add-provider"]').click();
      await view.page.locator('[data-testid="ai-preset-Groq"]').click();
      await view.page.locator('[data-testid="ai-field-apiKey"]').fill('gsk-wrong');
      await view.page.locator('[data-testid="ai-verify"]').click();
      const status = view.page.locator('[data-testid="ai-check-status"][data-status="error"]');
      await status.waitFor();
      assert.equal(await status.getAttribute('data-field'), 'apiKey');
      assert.equal(await view.page.locator('[data-testid="ai-field-apiKey"]').getAttribute('aria-invalid'), 'true');
      assert.match(await status.innerText(), /rejected|key/i);
      await shoot(view, 'ai-provider-failed-en', { footer: true });
      // A verification that failed saved nothing.
      const saves = await view.invoked('save_configuration');
      assert.ok(saves.every((s) => !s.payload.settings.providers.some((p) => p.name === 'Groq')));
      // The next edit clears the finished check.
      await view.page.locator('[data-testid="ai-field-apiKey"]').fill('gsk-right');
      await view.page.locator('[data-testid="ai-check-status"][data-status="none"]').waitFor();
      await clean(view);
    } finally {
      await view.close();
    }
  });

  it('refuses to send a key over plain HTTP to a public host, and warns on a private one', async () => {
    const view = await aiTab('en');
    try {
      await view.page.locator('[data-testid="ai-add-provider"]').click();
      await view.page.locator('[data-testid="ai-preset-api-key"]').click();
      const url = view.page.locator('[data-testid="ai-field-baseUrl"]');
      await url.fill('http://192.168.1.5:8000/v1');
      assert.equal(await view.page.locator('[data-testid="ai-http-warning"]').getAttribute('data-kind'), 'private');
      await url.fill('http://127.0.0.1:8000/v1');
      assert.equal(await view.page.locator('[data-testid="ai-http-warning"]').count(), 0);
      await url.fill('http://llm.example.com/v1');
      assert.equal(await view.page.locator('[data-testid="ai-http-warning"]').getAttribute('data-kind'), 'public');
      await view.page.locator('[data-testid="ai-field-apiKey"]').fill('sk-secret');
      await view.page.locator('[data-testid="ai-verify"]').click();
      const status = view.page.locator('[data-testid="ai-check-status"][data-status="error"]');
      await status.waitFor();
      assert.equal(await status.getAttribute('data-field'), 'baseUrl');
      assert.equal((await view.invoked('verify_and_save_provider')).length, 0);
      await shoot(view, 'ai-provider-http-refused-en', { footer: true });
      await clean(view);
    } finally {
      await view.close();
    }
  });

  for (const language of ['en', 'ru']) {
    it(`signs in with ChatGPT through "sso-completed" and signs out (${language})`, async () => {
      const view = await aiTab(language, {}, { sso_start_authorize: 'https://auth.example.com/oauth/authorize?state=x', sso_cancel_authorize: null, sso_revoke: null });
      try {
        await view.page.locator('[data-testid="ai-add-provider"]').click();
        await view.page.locator('[data-testid="ai-add-chatgpt"]').click();
        await view.page.locator('[data-testid="ai-sso-disclaimer"]').waitFor();
        await shoot(view, `ai-sso-disclaimer-${language}`);
        await view.page.locator('[data-testid="ai-sso-continue"]').click();
        await view.page.locator('[data-testid="ai-sso-waiting"]').waitFor();
        await view.page.waitForFunction(() => window.__native.posted.some((m) => m.operation === 'opener.open_url'));
        const opened = (await view.posted()).find((m) => m.operation === 'opener.open_url');
        assert.equal(opened.args.url, 'https://auth.example.com/oauth/authorize?state=x');
        await shoot(view, `ai-sso-waiting-${language}`);
        await view.emit('sso-completed', { success: true, accountId: 'acct-1', planType: 'plus', defaultModel: 'gpt-5.5', email: 'user@example.com', error: null });
        await view.page.locator('[data-testid="ai-sso-waiting"]').waitFor({ state: 'detached' });
        const head = view.page.locator('[data-testid^="ai-card-head-chatgpt-"]');
        await head.waitFor();
        assert.match(await head.innerText(), /gpt-5\.5 · plus · user@example\.com/);
        await head.click();
        await view.page.locator('[data-testid="ai-entitlement-warning"]').waitFor();
        await shoot(view, `ai-sso-connected-${language}`);
        // Persisted at once, outside the window's own save.
        await view.page.waitForFunction(() => window.__native.posted.some((m) => m.command === 'save_configuration' && m.payload.payload.dirtySettingsKeys.includes('providers')));
        await view.page.locator('[data-testid^="ai-signout-chatgpt-"]').click();
        await view.waitForInvoke('sso_revoke');
        await head.waitFor({ state: 'detached' });
        await clean(view);
      } finally {
        await view.close();
      }
    });
  }

  it('a failed sign-in shows its localised error and ends the waiting', async () => {
    const view = await aiTab('en', {}, { sso_start_authorize: 'https://auth.example.com/a' });
    try {
      await view.page.locator('[data-testid="ai-add-provider"]').click();
      await view.page.locator('[data-testid="ai-add-chatgpt"]').click();
      await view.page.locator('[data-testid="ai-sso-continue"]').click();
      await view.page.locator('[data-testid="ai-sso-waiting"]').waitFor();
      await view.emit('sso-completed', { success: false, accountId: null, planType: null, defaultModel: null, email: null, error: JSON.stringify({ code: 'sso.timeout', fallback: 'Sign-in timed out' }) });
      const error = view.page.locator('[data-testid="ai-sso-error"]');
      await error.waitFor();
      assert.notEqual((await error.innerText()).trim(), '');
      assert.equal(await view.page.locator('[data-testid="ai-sso-waiting"]').count(), 0);
      await clean(view);
    } finally {
      await view.close();
    }
  });

  for (const language of ['en', 'ru']) {
    it(`the local engine card downloads a model with progress and shows the memory panel (${language})`, async () => {
      const view = await aiTab(language, { llmContextSize: 8192, llmIdleUnloadSecs: 300 });
      try {
        await view.page.evaluate(() => {
          window.__native.handlers = { download_llm_model_cmd: () => new Promise(() => {}) };
        });
        await view.page.locator('[data-testid="ai-card-head-local-engine"]').click();
        await view.page.locator('[data-testid="ai-memory-panel"]').waitFor();
        assert.equal(await view.page.locator('[data-testid="ai-engine-program"]').getAttribute('data-source'), 'llamaCpp');
        // No model is chosen yet: nothing to estimate, whatever the snapshot still carries.
        assert.equal(await view.page.locator('[data-testid="ai-memory-verdict"]').getAttribute('data-tone'), 'info');
        await shoot(view, `ai-local-engine-${language}`);
        // Polled while the card is open.
        await view.waitForInvoke('get_engine_memory_cmd', 2);
        await view.page.locator('[data-testid="ai-engine-picker"]').click();
        await view.page.locator('[data-testid="ai-engine-model-qwen-small"] .kt-ai-model-main').click();
        await view.waitForInvoke('download_llm_model_cmd');
        assert.deepEqual(await view.invoked('download_llm_model_cmd'), [{ modelId: 'qwen-small' }]);
        await view.emit('download-progress', { kind: 'llm', model_id: 'qwen-small', bytes_downloaded: 900 * 1024 * 1024, total_bytes: 2100 * 1024 * 1024, progress: 42.8, phase: 'downloading' });
        const row = view.page.locator('[data-testid="ai-engine-model-qwen-small"][data-chip="downloading"]');
        await row.waitFor();
        assert.match(await row.innerText(), /43%/);
        await shoot(view, `ai-local-engine-downloading-${language}`);
        await view.answer('get_llm_downloaded_models_cmd', [{ id: 'qwen-small', path: '/data/llm/qwen-small.gguf', installedSha256: 'a'.repeat(64), sizeBytes: 2100 * 1024 * 1024 }]);
        await view.emit('download-completed', { kind: 'llm', modelId: 'qwen-small', success: true, error: null });
        await view.page.locator('[data-testid="ai-engine-model-qwen-small"][data-chip="using"]').waitFor();
        await view.page.waitForFunction(() => {
          const saves = window.__native.posted.filter((m) => m.command === 'save_configuration');
          return saves.some((s) => s.payload.payload.settings.providers.some((p) => p.id === 'local-engine' && p.defaultModel === 'qwen-small'));
        });
        // Running with the old context after the setting changed: the restart is offered.
        await view.answer('get_engine_memory_cmd', { ...MEMORY, engine: { modelId: 'qwen-small', contextSize: 8192, totalMib: 3.1 * GB, weightsMib: 2.2 * GB, kvMib: 0.5 * GB, otherMib: 0.4 * GB }, target: { ...MEMORY.target, contextSize: 32768, totalMib: 6 * GB } });
        await view.emit('config-changed', snapshot(language, { autoUpdateCheckEnabled: false, providers: [{ ...LOCAL, defaultModel: 'qwen-small' }], llmContextSize: 32768 }));
        await view.page.locator('[data-testid="ai-engine-context-hint"]').waitFor();
        const verify = view.page.locator('[data-testid="ai-verify"]');
        assert.match(await verify.innerText(), language === 'en' ? /Restart engine/ : /Перезапустить движок/);
        assert.equal(await view.page.locator('[data-testid="ai-memory-verdict"]').getAttribute('data-tone'), 'info');
        await shoot(view, `ai-local-engine-restart-${language}`, { footer: true });
        await clean(view);
      } finally {
        await view.close();
      }
    });
  }

  // The card as a new user meets it: no model, its check, a model chosen, and the engine checked
  // and running; the head's dot lit only while the engine runs.
  for (const language of ['en', 'ru']) {
    for (const appearance of ['light', 'dark']) {
      it(`the local engine card names what to do and shows the engine's state (${language}, ${appearance})`, async () => {
        const stopped = { ...MEMORY, target: null, contextOptions: MEMORY.contextOptions.map((o) => ({ ...o, totalMib: null, verdict: null })) };
        const view = await aiTab(language, { llmContextSize: 8192, llmIdleUnloadSecs: 300, appearance }, {
          get_engine_memory_cmd: stopped,
          get_llm_downloaded_models_cmd: [{ id: 'qwen-small', path: '/data/llm/qwen-small.gguf', installedSha256: 'a'.repeat(64), sizeBytes: 2100 * 1024 * 1024 }],
        });
        const name = `ai-local-engine-${language}-${appearance}`;
        const texts = {
          en: { picker: 'No model selected — click to choose one', noModel: 'No model is chosen yet: click the model button above, pick one, then check again.', ready: 'Engine ready: qwen-small' },
          ru: { picker: 'Модель не выбрана — нажмите, чтобы выбрать', noModel: 'Модель ещё не выбрана: нажмите на кнопку модели выше, выберите модель и проверьте снова.', ready: 'Движок готов: qwen-small' },
        }[language];
        const dot = view.page.locator('[data-testid="ai-card-head-local-engine"] .kt-dot');
        const verify = view.page.locator('[data-testid="ai-verify"]');
        try {
          await view.page.waitForFunction((mode) => document.documentElement.dataset.themeMode === mode, appearance);
          assert.equal(await dot.getAttribute('data-status'), 'warning');
          await view.page.locator('[data-testid="ai-card-head-local-engine"]').click();
          await view.page.locator('[data-testid="ai-memory-panel"]').waitFor();
          assert.equal(await view.page.locator('[data-testid="ai-engine-picker"]').innerText(), texts.picker);
          await shoot(view, `${name}-no-model`);

          await view.page.evaluate(() => {
            window.__native.handlers = { verify_local_engine_cmd: () => Promise.reject(JSON.stringify({ code: 'engine.model_missing', fallback: 'No local engine model is selected' })) };
          });
          await verify.click();
          const failed = view.page.locator('[data-testid="ai-check-status"][data-status="error"] .kt-ai-error-text');
          await failed.waitFor();
          assert.equal(await failed.innerText(), texts.noModel);
          await shoot(view, `${name}-no-model-checked`);

          // Chosen: saved, then estimated for it; stopped, so the dot is not lit.
          await view.page.locator('[data-testid="ai-engine-picker"]').click();
          await view.page.locator('[data-testid="ai-engine-model-qwen-small"] .kt-ai-model-main').click();
          await view.page.locator('[data-testid="ai-engine-model-qwen-small"][data-chip="using"]').waitFor();
          await view.page.waitForFunction(() => window.__native.posted.some((m) => m.command === 'save_configuration' && m.payload.payload.settings.providers.some((p) => p.id === 'local-engine' && p.defaultModel === 'qwen-small')));
          await view.answer('get_engine_memory_cmd', MEMORY);
          await view.emit('config-changed', snapshot(language, { autoUpdateCheckEnabled: false, appearance, providers: [{ ...LOCAL, defaultModel: 'qwen-small' }], llmContextSize: 8192, llmIdleUnloadSecs: 300 }));
          await view.page.locator('[data-testid="ai-memory-verdict"][data-tone="ok"]').waitFor();
          await view.page.locator('[data-testid="ai-engine-picker"]').click();
          assert.equal(await view.page.locator('[data-testid="ai-check-status"]').getAttribute('data-status'), 'engine');
          assert.equal(await dot.getAttribute('data-status'), 'idle');
          await shoot(view, `${name}-model-chosen`);

          // Checked: the engine runs, and the dot is lit.
          await view.page.evaluate(() => {
            window.__native.handlers = { verify_local_engine_cmd: () => 'qwen-small' };
          });
          await view.answer('get_engine_memory_cmd', { ...MEMORY, engine: { modelId: 'qwen-small', contextSize: 8192, totalMib: 3.1 * GB, weightsMib: 2.2 * GB, kvMib: 0.5 * GB, otherMib: 0.4 * GB } });
          await verify.click();
          await view.page.locator('[data-testid="ai-card-head-local-engine"] .kt-dot[data-status="ok"]').waitFor();
          await view.page.waitForFunction((text) => document.querySelector('[data-testid="ai-check-status"]')?.textContent.startsWith(text), texts.ready);
          await shoot(view, `${name}-checked`);
          await clean(view);
        } finally {
          await view.close();
        }
      });
    }
  }

  it('the local engine card says how to provide a server when none is found', async () => {
    const view = await aiTab('ru', {}, { get_engine_memory_cmd: { ...MEMORY, target: null, program: null } });
    try {
      await view.page.locator('[data-testid="ai-card-head-local-engine"]').click();
      const program = view.page.locator('[data-testid="ai-engine-program"][data-source="none"]');
      await program.waitFor();
      assert.match(await program.innerText(), /llama-server/);
      assert.equal(await view.page.locator('[data-testid="ai-memory-verdict"]').getAttribute('data-tone'), 'info');
      await shoot(view, 'ai-local-engine-no-server-ru');
      // The head's dot follows the engine with the card closed too; leaving the tab stops the
      // polling.
      await view.page.locator('[data-testid="ai-card-head-local-engine"]').click();
      await view.waitForInvoke('get_engine_memory_cmd', (await view.invoked('get_engine_memory_cmd')).length + 1);
      await view.page.locator('[data-testid="settings-tab-general"]').click();
      await view.page.locator('[data-testid="general-tab"]').waitFor();
      const asked = (await view.invoked('get_engine_memory_cmd')).length;
      await view.page.waitForTimeout(2500);
      assert.equal((await view.invoked('get_engine_memory_cmd')).length, asked);
      await clean(view);
    } finally {
      await view.close();
    }
  });
});
