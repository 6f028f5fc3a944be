// The onboarding in Chromium over the scripted native side: the five steps forward and back, a
// catalog download with its progress and the activation of the path it answers, a failed model
// check and its retry, the trial following the flow's phases, the finish, and screenshots of
// every step in both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const SAVED = { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } };
const PACKED = '/opt/parlix/resources/models/stt/pocketsphinx-en-us';
const INSTALLED = '/home/user/.local/share/parlix/stt/parakeet-ru';

const shared = serverAndBrowser();

function commands(language, { extra = {}, more = {} } = {}) {
  return {
    get_configuration_snapshot: snapshot(language, { recordingHotkey: 'RightCmd', scenarioPickerHotkey: 'RightOption', autoUpdateCheckEnabled: false, ...extra }),
    is_onboarding_done_cmd: false,
    take_settings_route: null,
    get_health_snapshot: { settingsRecovery: [] },
    save_configuration: SAVED,
    close_settings: null,
    round_window_corners: null,
    get_required_permissions: ['microphone', 'accessibility', 'inputMonitoring'],
    check_microphone_permission: true,
    check_accessibility_permission: true,
    check_input_monitoring_permission: true,
    reregister_hotkeys: null,
    get_unmapped_hotkey_keys: [[], []],
    get_stt_models_cmd: [],
    get_stt_downloaded_models_cmd: [{ id: 'pocketsphinx-en-us', path: PACKED }],
    get_stt_model_capabilities_cmd: {},
    get_active_downloads_cmd: [],
    test_stt_model: 'ok',
    complete_onboarding: null,
    ...more,
  };
}

async function onboardingPage(language, options) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: commands(language, options) });
  await view.page.locator('[data-testid="onboarding-step-welcome"]').waitFor();
  return view;
}

const byId = (view, id) => view.page.locator(`[data-testid="${id}"]`);
const onStep = (view, step) => byId(view, `onboarding-step-${step}`).waitFor();
const shoot = async (view, name) => {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await view.page.screenshot({ path: join(SHOTS, `onboarding-${name}.png`) });
};

// The boxes of the named elements that do not lie wholly inside the window.
const outsideWindow = (view, ids) =>
  view.page.evaluate((names) => {
    const outside = [];
    for (const name of names) {
      const e = document.querySelector(`[data-testid="${name}"]`);
      const b = e?.getBoundingClientRect();
      if (!b || b.width === 0 || b.top < 0 || b.left < 0 || b.bottom > window.innerHeight || b.right > window.innerWidth) outside.push(name);
    }
    return outside;
  }, ids);

describe('onboarding', () => {
  for (const language of ['en', 'ru']) {
    it(`walks the five steps forward and back with the packed model (${language})`, async () => {
      const view = await onboardingPage(language);
      try {
        assert.equal(await view.page.locator('.kt-titlebar-title').textContent(), language === 'en' ? 'Welcome to Parlix' : 'Добро пожаловать в Parlix');
        await shoot(view, `welcome-${language}`);
        await byId(view, 'onboarding-continue').click();
        await onStep(view, 'permissions');
        await byId(view, 'onboarding-permission-inputMonitoring').and(view.page.locator('[data-state="granted"]')).waitFor();
        // The keyboard rows are what an X11 session gives without a permission.
        assert.equal(await byId(view, 'onboarding-ready-inputMonitoring').textContent(), language === 'en' ? '✓ Works in X11' : '✓ Работает в X11');
        assert.doesNotMatch(await byId(view, 'onboarding-step-permissions').textContent(), /Input Monitoring|Accessibility|Мониторинг ввода|Специальные возможности/);
        await shoot(view, `permissions-${language}`);
        await byId(view, 'onboarding-back').click();
        await onStep(view, 'welcome');
        await byId(view, 'onboarding-continue').click();
        await byId(view, 'onboarding-next').click();

        // The packed model is the only one: Continue activates it, the real check says ok.
        await onStep(view, 'model');
        await byId(view, 'model-catalog-empty-note').waitFor();
        await byId(view, 'onboarding-model-continue').click();
        await byId(view, 'onboarding-model-ok').waitFor();
        const saves = await view.invoked('save_configuration');
        assert.equal(saves.length, 1);
        assert.deepEqual(saves[0].payload.settings.sttModelPath, { kind: 'configured', path: PACKED });
        assert.deepEqual(saves[0].payload.dirtySettingsKeys, ['sttModelPath', 'sttCustomModelPaths']);
        await shoot(view, `model-${language}`);
        await byId(view, 'onboarding-model-continue').click();

        // The trial follows the flow's phases; confirm waits for text in the field.
        await onStep(view, 'try');
        assert.equal(await view.page.evaluate(() => document.activeElement?.dataset.testid), 'onboarding-try-field');
        assert.equal(await byId(view, 'onboarding-try-confirm').isDisabled(), true);
        await view.emit('flow-changed', { phase: 'recording_for_scenario', sessionId: 1 });
        await byId(view, 'onboarding-try-status').and(view.page.locator('[data-phase="recording_for_scenario"]')).waitFor();
        await shoot(view, `try-${language}`);
        await view.emit('flow-changed', { phase: 'transcribing_for_scenario', sessionId: 1 });
        await byId(view, 'onboarding-try-status').and(view.page.locator('[data-phase="transcribing_for_scenario"]')).waitFor();
        await view.emit('flow-changed', { phase: 'idle', sessionId: 1 });
        await byId(view, 'onboarding-try-field').fill('Testing, this is my first dictation.');
        await byId(view, 'onboarding-try-confirm').click();

        await onStep(view, 'done');
        await byId(view, 'onboarding-outcome').and(view.page.locator('[data-outcome="confirmed"]')).waitFor();
        await byId(view, 'onboarding-keyboard').waitFor();
        await shoot(view, `done-${language}`);
        // Back from the summary: to the trial, the model being ready.
        await byId(view, 'onboarding-back').click();
        await onStep(view, 'try');
        await byId(view, 'onboarding-back').click();
        await onStep(view, 'model');
        await byId(view, 'onboarding-model-continue').click();
        await onStep(view, 'try');
        await byId(view, 'onboarding-try-field').fill('again');
        await byId(view, 'onboarding-try-confirm').click();
        await onStep(view, 'done');

        await byId(view, 'onboarding-finish').click();
        await view.waitForInvoke('close_settings');
        assert.equal((await view.invoked('complete_onboarding')).length, 1);
        assert.deepEqual(await violations(view), []);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    });
  }

  it('downloads a catalog model with progress, then activates exactly the path the download answers', async () => {
    const catalog = [{ id: 'parakeet-ru', name: 'Parakeet RU', description: 'Russian', size_mb: 640, languages: ['ru'], recommended: true, sha256: 'a'.repeat(64), artifact_revision: 1 }];
    const view = await onboardingPage('en', { more: { get_stt_models_cmd: catalog, get_stt_downloaded_models_cmd: [] } });
    try {
      await view.page.evaluate((installed) => {
        window.__native.handlers = {
          download_stt_model_cmd: () =>
            new Promise((resolve) => {
              window.__finishDownload = () => {
                window.__native.config.commands.get_stt_downloaded_models_cmd = [{ id: 'parakeet-ru', path: installed }];
                resolve(installed);
              };
            }),
        };
      }, INSTALLED);
      await byId(view, 'onboarding-continue').click();
      await byId(view, 'onboarding-next').click();
      await onStep(view, 'model');
      // Nothing installed: the primary button is "set up later".
      await byId(view, 'onboarding-configure-later').waitFor();
      await byId(view, 'model-picker-button').click();
      await byId(view, 'model-row-parakeet-ru').click();
      await view.waitForInvoke('download_stt_model_cmd');
      await view.emit('download-progress', { model_id: 'other', bytes_downloaded: 9, total_bytes: 10, progress: 90, phase: 'downloading', kind: 'stt' });
      await view.emit('download-progress', { model_id: 'parakeet-ru', bytes_downloaded: 320, total_bytes: 640, progress: 50, phase: 'downloading', kind: 'stt' });
      await view.page.waitForFunction(() => document.querySelector('[data-testid="model-picker"]')?.textContent?.includes('50'));
      await shoot(view, 'model-downloading-en');
      await view.page.evaluate(() => window.__finishDownload());
      await byId(view, 'onboarding-model-ok').waitFor();
      const saves = await view.invoked('save_configuration');
      assert.equal(saves.length, 1);
      assert.deepEqual(saves[0].payload.settings.sttModelPath, { kind: 'configured', path: INSTALLED });
      // A downloaded catalog model is no custom folder.
      assert.deepEqual(saves[0].payload.settings.sttCustomModelPaths, []);
      const tests = await view.invoked('test_stt_model');
      assert.deepEqual(tests.at(-1).settings.sttModelPath, { kind: 'configured', path: INSTALLED });
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('shows a failed check with a retry, and an incomplete summary that leads back to the model', async () => {
    const view = await onboardingPage('en', { extra: { sttModelPath: PACKED } });
    try {
      await view.page.evaluate(() => {
        window.__checks = 0;
        window.__native.handlers = {
          test_stt_model: () => {
            window.__checks += 1;
            return window.__checks === 1 ? Promise.reject('Speech-to-text: the model could not be loaded') : 'ok';
          },
        };
      });
      await byId(view, 'onboarding-continue').click();
      await byId(view, 'onboarding-next').click();
      await onStep(view, 'model');
      await byId(view, 'onboarding-model-failed').waitFor();
      await byId(view, 'onboarding-configure-later').waitFor();
      await shoot(view, 'model-failed-en');
      // The summary of a failed model: incomplete, with the way back to it.
      await byId(view, 'onboarding-configure-later').click();
      await onStep(view, 'done');
      await byId(view, 'onboarding-outcome').and(view.page.locator('[data-outcome="incomplete"]')).waitFor();
      assert.match(await byId(view, 'onboarding-blockers').textContent(), /did not pass the check/);
      await shoot(view, 'done-incomplete-en');
      await byId(view, 'onboarding-fix-model').click();
      await onStep(view, 'model');
      await byId(view, 'onboarding-model-retry').click();
      await byId(view, 'onboarding-model-ok').waitFor();
      assert.equal(await view.page.evaluate(() => window.__checks), 2);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('offers Skip without Input Monitoring and lists it on the trial, and warns of a hotkey key the keyboard lacks', async () => {
    const view = await onboardingPage('en', { extra: { sttModelPath: PACKED }, more: { check_input_monitoring_permission: false, get_unmapped_hotkey_keys: [['RightCmd'], []] } });
    try {
      await byId(view, 'onboarding-missing-keys').waitFor();
      assert.match(await byId(view, 'onboarding-missing-keys').textContent(), /no R Super key/);
      await shoot(view, 'welcome-missing-key-en');
      await byId(view, 'onboarding-continue').click();
      await onStep(view, 'permissions');
      await byId(view, 'onboarding-skip-missing').waitFor();
      assert.equal(await byId(view, 'onboarding-next').textContent(), 'Skip');
      await byId(view, 'onboarding-next').click();
      await byId(view, 'onboarding-model-ok').waitFor();
      await byId(view, 'onboarding-model-continue').click();
      await onStep(view, 'try');
      assert.match(await byId(view, 'onboarding-try-blocked').textContent(), /Missing permissions: Global hotkeys/);
      await shoot(view, 'try-blocked-en');
      await byId(view, 'onboarding-to-permissions').click();
      await onStep(view, 'permissions');
    } finally {
      await view.close();
    }
  });

  for (const language of ['en', 'ru']) {
    it(`keeps the trial's buttons in the window under two warnings and the help box (${language})`, async () => {
      const view = await onboardingPage(language, { extra: { sttModelPath: PACKED }, more: { check_input_monitoring_permission: false, get_unmapped_hotkey_keys: [['RightCmd'], []] } });
      try {
        await byId(view, 'onboarding-continue').click();
        await byId(view, 'onboarding-next').click();
        await byId(view, 'onboarding-model-ok').waitFor();
        await byId(view, 'onboarding-model-continue').click();
        await onStep(view, 'try');
        await byId(view, 'onboarding-try-blocked').waitFor();
        await byId(view, 'onboarding-missing-keys').waitFor();
        const buttons = ['onboarding-back', 'onboarding-try-failed', 'onboarding-try-confirm'];
        assert.deepEqual(await outsideWindow(view, buttons), []);
        // The page opens at its top: what blocks the hotkey is read first.
        assert.deepEqual(await outsideWindow(view, ['onboarding-title', 'onboarding-try-blocked']), []);
        assert.equal(await view.page.evaluate(() => document.activeElement?.dataset.testid), 'onboarding-try-field');
        await shoot(view, `try-warnings-${language}`);
        await byId(view, 'onboarding-try-failed').click();
        await byId(view, 'onboarding-try-help').waitFor();
        // The help comes into view below the page's end, the buttons stay.
        await view.page.waitForFunction(() => {
          const b = document.querySelector('[data-testid="onboarding-try-help"]').getBoundingClientRect();
          return b.bottom <= document.querySelector('[data-testid="onboarding-scroll"]').getBoundingClientRect().bottom + 1;
        });
        assert.deepEqual(await outsideWindow(view, [...buttons, 'onboarding-try-help']), []);
        await shoot(view, `try-warnings-help-${language}`);
        await byId(view, 'onboarding-try-later').click();
        await onStep(view, 'done');
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    });
  }
});
