// The scenarios tab in Chromium over the scripted native side: a scenario made from a template,
// steps added and reordered by dragging with the pointer, a drop that would break the column
// refused, the save carrying exactly the edited list, and screenshots in both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const SAVED = { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } };
const PROVIDERS = [{ id: 'peer', name: 'Loopback peer', apiKind: 'openaiCompatible', baseUrl: 'http://127.0.0.1:9/v1', auth: 'keySet', apiKeySet: true, defaultModel: 'peer-model' }];
// The built-in list as the snapshot without a list gives it: id and order, untouched by the edit.
const BUILTIN = ['voice-assistant:0', 'fix-grammar:0', 'translate-en:1', 'make-shorter:2', 'it-format-note:3', 'polite-work-message:4', 'apply-voice-instruction:5', 'dictation-cleanup:1', 'it-format-note-voice:2', 'polite-work-message-voice:3'];

const shared = serverAndBrowser();

async function scenariosPage(language) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', {
    commands: {
      get_configuration_snapshot: snapshot(language, { recordingHotkey: 'RightCmd', autoUpdateCheckEnabled: false, providers: PROVIDERS, defaultProviderId: 'peer' }),
      is_onboarding_done_cmd: true,
      take_settings_route: null,
      get_health_snapshot: { settingsRecovery: [] },
      save_configuration: SAVED,
      round_window_corners: null,
      detect_hotkey_conflicts_cmd: [],
      start_hotkey_capture: null,
      stop_hotkey_capture: null,
      get_reasoning_levels: ['low', 'medium', 'high'],
      get_saved_provider_models: { items: ['peer-model', 'peer-large'], nextCursor: null, complete: true },
    },
  });
  await view.page.locator('[data-testid="settings-pane"][data-tab="general"]').waitFor();
  await view.page.locator('[data-testid="settings-tab-scenarios"]').click();
  await view.page.locator('[data-testid="scenarios-tab"]').waitFor();
  return view;
}

// A drag with the pointer, in small moves, as a hand makes it.
async function drag(page, from, to) {
  const a = await page.locator(from).boundingBox();
  const b = await page.locator(to).boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  for (let i = 1; i <= 8; i += 1) await page.mouse.move(a.x + a.width / 2 + ((b.x + 20 - a.x - a.width / 2) * i) / 8, a.y + a.height / 2 + ((b.y + b.height / 2 - a.y - a.height / 2) * i) / 8);
  await page.mouse.up();
}

const blockIds = (page) => page.$$eval('[data-testid="editor-blocks"] [data-block-kind]', (nodes) => nodes.map((n) => n.dataset.testid.replace(/^block-/, '')));

describe('scenarios tab', () => {
  it('makes a scenario from a template, adds and reorders steps by dragging, refuses a bad drop and saves the edited list', async () => {
    const view = await scenariosPage('en');
    try {
      const { page } = view;
      await page.getByRole('tab', { name: /Selected text/ }).click();
      await page.locator('[data-testid="scenarios-new"]').click();
      await page.locator('[data-testid="scenarios-template-fix-grammar"]').click();
      await page.getByText('Fix grammar and spelling errors').waitFor();
      await page.locator('[data-testid="scenarios-create"]').click();
      const editor = page.locator('[data-testid="scenario-editor"]');
      await editor.waitFor();
      const id = await editor.getAttribute('data-scenario-id');
      assert.match(id, /^custom-\d{13}$/);
      await page.locator('[data-testid="editor-title"]').fill('Grammar, twice');
      // The point before the output offers only a step: the voice instruction may not follow one.
      await page.locator('[data-testid="insert-2-button"]').click();
      assert.deepEqual(await blockIds(page), ['source', `${id}-step-1`, `${id}-step-2`, 'output']);
      await page.locator(`[data-testid="step-prompt-${id}-step-2"]`).fill('Second pass over {{input}}');
      await drag(page, `[data-testid="block-drag-${id}-step-2"]`, `[data-testid="block-${id}-step-1"]`);
      assert.deepEqual(await blockIds(page), ['source', `${id}-step-2`, `${id}-step-1`, 'output']);
      await drag(page, `[data-testid="block-drag-${id}-step-2"]`, '[data-testid="block-output"]');
      assert.deepEqual(await blockIds(page), ['source', `${id}-step-2`, `${id}-step-1`, 'output']);
      assert.equal(await page.locator('[data-testid="editor-validation"]').textContent(), 'The output must be the last block.');
      await view.waitForInvoke('save_configuration');
      await page.waitForTimeout(1700);
      const saves = await view.invoked('save_configuration');
      const { payload } = saves[saves.length - 1];
      assert.equal(payload.scenariosDirty, true);
      assert.deepEqual(payload.dirtySettingsKeys, []);
      assert.deepEqual(payload.scenarios.map((s) => `${s.id}:${s.order}`), [...BUILTIN, `${id}:6`]);
      const made = payload.scenarios.find((s) => s.id === id);
      assert.equal(made.title, 'Grammar, twice');
      assert.equal(made.kind, 'selection');
      assert.deepEqual(made.pipeline.processors.map((s) => s.id), [`${id}-step-2`, `${id}-step-1`]);
      const fix = payload.scenarios.find((s) => s.id === 'fix-grammar');
      assert.equal(made.pipeline.processors[1].promptTemplate, fix.pipeline.processors[0].promptTemplate);
      assert.equal(made.promptTemplate, 'Second pass over {{input}}');
      assert.deepEqual([made.preset, made.system, made.enabled, made.hotkey], [false, false, true, '']);
      assert.deepEqual(await violations(view), []);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('reorders scenario cards by dragging one onto another', async () => {
    const view = await scenariosPage('en');
    try {
      const { page } = view;
      await drag(page, '[data-testid="scenario-drag-polite-work-message-voice"]', '[data-testid="scenario-card-dictation-cleanup"]');
      const order = await page.$$eval('[data-testid="scenarios-list"] > li', (nodes) => nodes.map((n) => n.dataset.testid.replace(/^scenario-card-/, '')));
      assert.deepEqual(order, ['voice-assistant', 'polite-work-message-voice', 'dictation-cleanup', 'it-format-note-voice']);
      assert.equal(await page.locator('[data-testid="scenario-editor"]').count(), 0);
    } finally {
      await view.close();
    }
  });

  it('takes screenshots of the list, the template chooser and the editor', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const language of ['ru', 'en']) {
      const view = await scenariosPage(language);
      try {
        const { page } = view;
        await page.screenshot({ path: join(SHOTS, `scenarios-chromium-${language}.png`) });
        await page.locator('[data-testid="scenario-delete-it-format-note-voice"]').click();
        await page.locator('[data-testid="scenarios-new"]').click();
        await page.locator('[data-testid="scenarios-template-dictation-cleanup"]').click();
        await page.screenshot({ path: join(SHOTS, `scenarios-chromium-${language}-chooser.png`) });
        await page.getByRole('tab', { name: language === 'ru' ? /Выделенный текст/ : /Selected text/ }).click();
        await page.locator('[data-testid="scenarios-template-apply-voice-instruction"]').click();
        await page.locator('[data-testid="scenarios-create"]').click();
        await page.locator('[data-testid="scenario-editor"]').waitFor();
        await page.getByRole('button', { name: language === 'ru' ? /Настройки модели/ : /Model settings/ }).click();
        await page.screenshot({ path: join(SHOTS, `scenarios-chromium-${language}-editor.png`) });
        // The shortcut's capture hint opens under its field and moves the pipeline down.
        await page.locator('[data-testid="editor-hotkey-button"]').click();
        await page.getByRole('tooltip').waitFor();
        await page.screenshot({ path: join(SHOTS, `scenarios-chromium-${language}-editor-capturing.png`) });
        await page.locator('[data-testid="editor-hotkey-button"]').click();
        await page.getByRole('tooltip').waitFor({ state: 'detached' });
        await page.evaluate(() => {
          const pane = document.querySelector('[data-testid="settings-pane"]');
          pane.scrollTop = pane.scrollHeight;
        });
        await page.screenshot({ path: join(SHOTS, `scenarios-chromium-${language}-editor-step.png`) });
        assert.deepEqual(await violations(view), []);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  });
});
