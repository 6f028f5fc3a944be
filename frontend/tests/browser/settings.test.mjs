// The settings window in Chromium over the scripted native side: the automatic save with its
// payload and timing, routes, the close sequence, the factory reset, and screenshots of the
// general and updates tabs in both appearances and both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const SAVED = { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } };

const shared = serverAndBrowser();

function commands(language, extra = {}, more = {}) {
  return {
    get_configuration_snapshot: snapshot(language, { recordingHotkey: 'Ctrl+Space', autoUpdateCheckEnabled: false, ...extra }),
    is_onboarding_done_cmd: true,
    take_settings_route: null,
    get_health_snapshot: { settingsRecovery: [] },
    save_configuration: SAVED,
    close_settings: null,
    round_window_corners: null,
    discard_flow_recovery: null,
    ...more,
  };
}

async function settingsPage(language = 'en', extra = {}, more = {}, options = {}) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: commands(language, extra, more), ...options });
  await view.page.locator('[data-testid="settings-pane"][data-tab="general"]').waitFor();
  return view;
}

const names = (posted) => posted.filter((m) => m.kind === 'invoke').map((m) => m.command);

describe('settings window', () => {
  it('sends one save_configuration 1500 ms after an edit, with the whole record and the changed key', async () => {
    const view = await settingsPage();
    try {
      const clicked = Date.now();
      await view.page.locator('[data-testid="general-snapEnabled"]').click();
      await view.waitForInvoke('save_configuration');
      const took = Date.now() - clicked;
      assert.ok(took >= 1400 && took < 3000, `saved after ${took} ms`);
      await view.page.waitForTimeout(2000);
      const saves = await view.invoked('save_configuration');
      assert.equal(saves.length, 1);
      const { payload } = saves[0];
      assert.deepEqual(Object.keys(payload), ['settings', 'scenarios', 'dirtySettingsKeys', 'scenariosDirty']);
      assert.equal(Object.keys(payload.settings).length, 61);
      assert.equal(payload.settings.snapEnabled, false);
      assert.deepEqual(payload.dirtySettingsKeys, ['snapEnabled']);
      assert.equal(payload.scenariosDirty, false);
      assert.ok(Array.isArray(payload.scenarios) && payload.scenarios.length > 0);
      assert.deepEqual(await violations(view), []);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('gives the native window the corners of a chosen style before the save', async () => {
    const view = await settingsPage('en', { themeStyle: 'gloss' });
    try {
      await view.page.waitForFunction(() => window.__native.posted.some((m) => m.command === 'round_window_corners'));
      await view.page.locator('[data-testid="settings-status"]').waitFor();
      const before = (await view.invoked('round_window_corners')).map((p) => p.radius);
      assert.ok(before.length > 0 && before.every((r) => r === 12), before.join(' '));
      await view.page.getByRole('button', { name: 'Brut' }).click();
      await view.page.waitForFunction(() => window.__native.posted.some((m) => m.command === 'round_window_corners' && m.payload.radius === 0));
      assert.equal((await view.invoked('save_configuration')).length, 0);
      assert.equal(await view.page.evaluate(() => document.documentElement.dataset.theme), 'brut');
    } finally {
      await view.close();
    }
  });

  it('opens the tab a route event names', async () => {
    const view = await settingsPage();
    try {
      await view.emit('settings-route', { requestId: 7, target: { kind: 'permissions' }, recoverySessionId: null });
      await view.page.locator('[data-testid="settings-pane"][data-tab="permissions"]').waitFor();
      await view.emit('settings-route', { requestId: 8, target: { kind: 'provider', providerId: 'p1' }, recoverySessionId: 3 });
      await view.page.locator('[data-testid="settings-pane"][data-tab="ai"]').waitFor();
      await view.page.locator('[data-testid="settings-recovery"]').waitFor();
      assert.equal(await view.page.locator('[data-testid="settings-tab-ai"]').getAttribute('aria-current'), 'page');
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('flushes a pending change when closing, then calls close_settings', async () => {
    const view = await settingsPage();
    try {
      await view.page.locator('[data-testid="general-hideFromDock"]').click();
      await view.page.keyboard.press('Control+w');
      await view.waitForInvoke('close_settings');
      const order = names(await view.posted()).filter((n) => n === 'save_configuration' || n === 'close_settings');
      assert.deepEqual(order, ['save_configuration', 'close_settings']);
      const [save] = await view.invoked('save_configuration');
      assert.deepEqual(save.payload.dirtySettingsKeys, ['hideFromDock']);
    } finally {
      await view.close();
    }
  });

  it('sends no save after reset_all_settings, neither the pending one nor on hiding', async () => {
    const view = await settingsPage();
    try {
      // The application relaunches after a reset: the command never answers here.
      await view.page.evaluate(() => {
        window.__native.handlers = { reset_all_settings: () => new Promise(() => {}) };
      });
      await view.page.locator('[data-testid="general-typingDelivery"]').click();
      await view.page.getByRole('tab', { name: 'Advanced' }).click();
      const reset = view.page.locator('[data-testid="general-reset"]');
      await reset.click();
      await reset.click();
      await view.waitForInvoke('reset_all_settings');
      await view.emit('settings-visibility', false);
      await view.page.waitForTimeout(2500);
      const posted = await view.posted();
      const calls = names(posted);
      assert.equal(calls.filter((n) => n === 'save_configuration').length, 0, calls.join(' '));
      assert.ok(posted.some((m) => m.operation === 'autostart.disable'));
      assert.deepEqual(await violations(view), []);
    } finally {
      await view.close();
    }
  });

  it('takes screenshots of the general and updates tabs', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const language of ['ru', 'en']) {
      for (const appearance of ['light', 'dark']) {
        const view = await settingsPage(language, { appearance, lastUpdateCheckAt: '2026-03-04T05:06:00Z' }, {
          get_health_snapshot: { settingsRecovery: [{ reason: 'corrupted', source: 'settings' }] },
          check_for_app_update: { currentVersion: '1.55.0', version: '1.56.0', date: null, body: '' },
        }, { reducedMotion: 'reduce' });
        try {
          await view.page.waitForFunction((mode) => document.documentElement.dataset.themeMode === mode, appearance);
          await view.page.screenshot({ path: join(SHOTS, `general-chromium-${language}-${appearance}.png`) });
          await view.page.getByRole('tab', { name: language === 'ru' ? 'Дополнительно' : 'Advanced' }).click();
          await view.page.screenshot({ path: join(SHOTS, `general-chromium-${language}-${appearance}-advanced.png`) });
          const reset = view.page.locator('[data-testid="general-reset"]');
          await reset.click();
          await view.page.evaluate(() => {
            const pane = document.querySelector('[data-testid="settings-pane"]');
            pane.scrollTop = pane.scrollHeight;
          });
          await view.page.locator('[data-testid="general-reset"][data-pending]').waitFor();
          await view.page.screenshot({ path: join(SHOTS, `general-chromium-${language}-${appearance}-reset-armed.png`) });
          await view.page.locator('[data-testid="settings-tab-updates"]').click();
          await view.page.locator('[data-testid="updates-check-now"]').click();
          await view.page.locator('[data-has-update]').waitFor();
          await view.page.screenshot({ path: join(SHOTS, `updates-chromium-${language}-${appearance}.png`) });
          assert.deepEqual(await violations(view), []);
          assert.deepEqual(view.problems, []);
        } finally {
          await view.close();
        }
      }
    }
  });
});
