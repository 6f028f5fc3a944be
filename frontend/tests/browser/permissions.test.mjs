// The permissions tab in Chromium over the scripted native side: one permission missing shows
// on the card and as the sidebar's count, a grant turns it granted; screenshots in both
// languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;

const shared = serverAndBrowser();

function commands(language) {
  return {
    get_configuration_snapshot: snapshot(language, { autoUpdateCheckEnabled: false }),
    is_onboarding_done_cmd: true,
    take_settings_route: { requestId: 1, target: { kind: 'permissions' }, recoverySessionId: null },
    get_health_snapshot: { settingsRecovery: [] },
    close_settings: null,
    round_window_corners: null,
    get_required_permissions: ['microphone', 'accessibility', 'inputMonitoring'],
    check_microphone_permission: false,
    check_accessibility_permission: true,
    check_input_monitoring_permission: true,
    request_microphone_permission: false,
    open_permission_settings: null,
    reregister_hotkeys: null,
  };
}

const byId = (view, id) => view.page.locator(`[data-testid="${id}"]`);

describe('permissions tab', () => {
  for (const language of ['en', 'ru']) {
    it(`shows the missing microphone, counts it in the sidebar, and turns it granted (${language})`, async () => {
      const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: commands(language) });
      try {
        await byId(view, 'permissions-tab').waitFor();
        await view.page.locator('[data-testid="permission-card-microphone"][data-state="missing"]').waitFor();
        assert.equal(await byId(view, 'settings-tab-permissions').locator('.kt-tab-badge').textContent(), '1');
        assert.equal(await byId(view, 'permissions-status').getAttribute('data-tone'), 'danger');
        assert.match(await byId(view, 'permissions-status').textContent(), /· 1$/);
        // The keyboard rows name what they do and what an X11 session gives, no macOS permission.
        const ready = language === 'en' ? '✓ Works in X11' : '✓ Работает в X11';
        assert.equal(await byId(view, 'permission-granted-accessibility').textContent(), ready);
        assert.equal(await byId(view, 'permission-granted-inputMonitoring').textContent(), ready);
        assert.doesNotMatch(await byId(view, 'permissions-tab').textContent(), /Input Monitoring|Accessibility|Мониторинг ввода|Специальные возможности/);
        if (SHOTS) {
          mkdirSync(SHOTS, { recursive: true });
          await view.page.screenshot({ path: join(SHOTS, `permissions-missing-${language}.png`) });
        }

        // Refused: the sound settings are asked for and the card stays missing.
        await byId(view, 'permission-grant-microphone').click();
        await view.waitForInvoke('open_permission_settings');
        assert.deepEqual((await view.invoked('open_permission_settings'))[0], { permission: 'microphone' });
        await view.page.locator('[data-testid="permission-card-microphone"][data-state="missing"]').waitFor();

        // The user plugged a microphone in: the request answers granted.
        await view.answer('request_microphone_permission', true);
        await view.answer('check_microphone_permission', true);
        await byId(view, 'permission-grant-microphone').click();
        await view.page.locator('[data-testid="permission-card-microphone"][data-state="granted"]').waitFor();
        await byId(view, 'permissions-toast').waitFor();
        assert.equal(await byId(view, 'settings-tab-permissions').locator('.kt-tab-badge').textContent(), '✓');
        assert.equal(await byId(view, 'permissions-status').getAttribute('data-tone'), 'success');
        if (SHOTS) await view.page.screenshot({ path: join(SHOTS, `permissions-granted-${language}.png`) });
        // The hotkeys worked all along: the hotkeys were registered again once.
        assert.equal((await view.invoked('reregister_hotkeys')).length, 1);
        assert.deepEqual(await violations(view), []);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    });
  }
});
