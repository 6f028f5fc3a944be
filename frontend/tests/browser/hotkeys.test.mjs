// The hotkeys tab in Chromium over the scripted native side: a binding recorded from capture
// events, the conflict the application finds for it, and screenshots in both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const SAVED = { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } };
const SCENARIOS = [
  { id: 'voice-assistant', title: 'Голосовой ассистент', kind: 'voice', order: 0, icon: 'mic', system: true, pipeline: { processors: [], output: 'insert' } },
  { id: 'translate-en', title: 'Перевести на английский', kind: 'selection', order: 0, icon: 'languages', hotkey: 'Ctrl+Option+T', pipeline: { processors: [{ id: 'translate-en-step-1', promptTemplate: 'Translate {{input}}' }], output: 'insert' } },
];

const shared = serverAndBrowser();

async function hotkeysPage(language, health = { settingsRecovery: [] }, settings = {}) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', {
    commands: {
      get_configuration_snapshot: { ...snapshot(language, { recordingHotkey: 'RightCmd', settingsHotkey: 'Ctrl+Comma', autoUpdateCheckEnabled: false, ...settings }), scenarios: SCENARIOS },
      is_onboarding_done_cmd: true,
      take_settings_route: null,
      get_health_snapshot: health,
      save_configuration: SAVED,
      round_window_corners: null,
      start_hotkey_capture: null,
      stop_hotkey_capture: null,
    },
  });
  // The application's detection: a scenario hotkey that equals a global one conflicts with it.
  await view.page.evaluate(() => {
    window.__native.handlers = {
      detect_hotkey_conflicts_cmd: ({ settings, scenarios }) =>
        scenarios.filter((s) => s.hotkey !== '' && s.hotkey === settings.recordingHotkey).map((s) => [s.hotkey, 'Open voice scenarios', s.title]),
    };
  });
  await view.page.locator('[data-testid="settings-pane"][data-tab="general"]').waitFor();
  await view.page.locator('[data-testid="settings-tab-hotkeys"]').click();
  await view.page.locator('[data-testid="hotkeys-tab"]').waitFor();
  return view;
}

// The notices of the screenshots: a permission the selected-text pair lacks and a taken settings
// hotkey, so that a capture hint has notices and rows around it.
const HEALTH = {
  settingsRecovery: [],
  hotkeys: {
    recording: { status: 'registered' },
    scenario_nav_selection: { status: 'permissionDenied', permission: 'inputMonitoring', recovery: { kind: 'grantPermission', permission: 'inputMonitoring' } },
    settings: { status: 'conflict', recovery: { kind: 'resetToDefault' } },
  },
};

// What of the tab, besides the capturing recorder's own row, the capture hint covers.
function coveredByHint() {
  const box = (e) => e.getBoundingClientRect();
  const tip = document.querySelector('[role="tooltip"]');
  const own = document.querySelector('[data-testid="hotkeys-tab"] [aria-pressed="true"]').closest('.kt-row');
  const t = box(tip);
  return [...document.querySelectorAll('[data-testid="hotkeys-tab"] :is(.kt-row, .kt-notice, .kt-section > h3)')]
    .filter((e) => e !== own && !e.contains(tip))
    .filter((e) => {
      const b = box(e);
      return Math.min(t.right, b.right) - Math.max(t.left, b.left) > 0 && Math.min(t.bottom, b.bottom) - Math.max(t.top, b.top) > 0;
    })
    .map((e) => e.textContent.trim().slice(0, 40));
}

describe('hotkeys tab', () => {
  it('records a hotkey from capture events, shows the conflict it makes and saves it', async () => {
    const view = await hotkeysPage('en');
    try {
      const button = view.page.locator('[data-testid="hotkeys-recordingHotkey-button"]');
      await button.click();
      await view.waitForInvoke('start_hotkey_capture');
      assert.deepEqual((await view.invoked('start_hotkey_capture'))[0], { allowModifierOnly: true });
      await view.page.getByRole('tooltip').waitFor();
      await view.emit('hotkey-capture', { state: 'pending', label: '⌃⌥' });
      await view.page.waitForFunction(() => document.querySelector('[data-testid="hotkeys-recordingHotkey-button"]').textContent === 'Ctrl+Alt');
      await view.emit('hotkey-capture', { state: 'rejected', code: 'hotkey.unknown_key', message: 'raw' });
      await view.page.getByText('This key cannot be used as a shortcut — choose another.').waitFor();
      await view.emit('hotkey-capture', { state: 'captured', spec: 'Ctrl+Option+T', label: '⌃⌥T' });
      const conflict = view.page.locator('[data-testid="hotkeys-conflict"]');
      await conflict.waitFor();
      assert.equal(await conflict.textContent(), 'Ctrl + Alt + T is assigned to both Open voice scenarios and Перевести на английский. Choose another shortcut; changes will not be saved.');
      assert.equal(await button.getAttribute('aria-pressed'), 'false');
      await view.waitForInvoke('save_configuration');
      const [save] = await view.invoked('save_configuration');
      assert.deepEqual(save.payload.dirtySettingsKeys, ['recordingHotkey']);
      assert.equal(save.payload.settings.recordingHotkey, 'Ctrl+Option+T');
      assert.equal((await view.invoked('stop_hotkey_capture')).length, 0);
      assert.deepEqual(await violations(view), []);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  // The voice reel's hotkey recorded as the key the selected-text reel already has: the page's
  // own notice and the application's refusal in the title bar name it alike.
  const CLASH = JSON.stringify({ code: 'hotkey.conflict', params: { hotkey: 'RightOption', firstAction: 'Open voice scenarios', conflictingAction: 'Open selected-text scenarios' }, fallback: "Hotkey 'RightOption' conflicts: Open voice scenarios and Open selected-text scenarios. Previous assignments were kept." });
  const REFUSED = {
    en: 'Settings were not saved: R Alt is assigned to both Open voice scenarios and Open selected-text scenarios. Previous assignments were kept.',
    ru: 'Настройки не сохранены: комбинация R Alt назначена действиям «Открыть голосовые сценарии» и «Открыть сценарии для выделенного текста». Прежние назначения сохранены.',
  };
  for (const [language, appearance] of [['en', 'light'], ['en', 'dark'], ['ru', 'light'], ['ru', 'dark']]) {
    it(`names a clash of hotkeys in the title bar by the labels the tab shows (${language}, ${appearance})`, async () => {
      const view = await hotkeysPage(language, { settingsRecovery: [] }, { appearance, recordingHotkey: 'RightCmd', scenarioPickerHotkey: 'RightOption' });
      try {
        await view.page.evaluate((clash) => {
          const same = (s) => s.recordingHotkey === s.scenarioPickerHotkey;
          window.__native.handlers = {
            detect_hotkey_conflicts_cmd: ({ settings }) => (same(settings) ? [[settings.recordingHotkey, 'Open voice scenarios', 'Open selected-text scenarios']] : []),
            save_configuration: ({ payload }) => (same(payload.settings) ? Promise.reject(clash) : { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } }),
          };
        }, CLASH);
        await view.page.locator('[data-testid="hotkeys-recordingHotkey-button"]').click();
        await view.waitForInvoke('start_hotkey_capture');
        await view.emit('hotkey-capture', { state: 'captured', spec: 'RightOption', label: '⌥' });
        await view.page.locator('[data-testid="hotkeys-conflict"]').waitFor();
        await view.page.waitForFunction(() => document.querySelector('[data-testid="settings-status"]').dataset.status === 'failed');
        const bar = await view.page.locator('[data-testid="settings-status"]').innerText();
        assert.ok(bar.includes(REFUSED[language]), bar);
        assert.ok(!bar.includes('RightOption'), bar);
        assert.match(await view.page.locator('[data-testid="hotkeys-conflict"]').innerText(), /R Alt/);
        if (SHOTS) {
          mkdirSync(SHOTS, { recursive: true });
          await view.page.locator('[data-testid="hotkeys-conflict"]').scrollIntoViewIfNeeded();
          await view.page.evaluate(() => document.fonts.ready);
          await view.page.screenshot({ path: join(SHOTS, `hotkeys-clash-${language}-${appearance}.png`) });
        }
        assert.deepEqual(await violations(view), []);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    });
  }

  it('never empties a required binding, and one that came empty gives back the ready status as soon as it is recorded', async () => {
    const view = await hotkeysPage('en', { settingsRecovery: [] }, { recordingHotkey: '' });
    try {
      const status = view.page.locator('[data-testid="settings-status"]');
      assert.equal(await view.page.locator('[data-testid="hotkeys-recordingHotkey-clear"]').count(), 0);
      // A change elsewhere is refused while the binding is empty.
      await view.page.locator('[data-testid="hotkeys-settingsHotkey-clear"]').click();
      await view.page.waitForFunction(() => document.querySelector('[data-testid="settings-status"]').dataset.status === 'failed');
      assert.match(await status.textContent(), /Recording Hotkey must not be empty/);
      await view.page.locator('[data-testid="hotkeys-recordingHotkey-button"]').click();
      await view.waitForInvoke('start_hotkey_capture');
      await view.emit('hotkey-capture', { state: 'pending', label: '⌘' });
      await view.page.waitForFunction(() => document.querySelector('[data-testid="hotkeys-recordingHotkey-button"]').textContent === 'Super');
      await view.emit('hotkey-capture', { state: 'captured', spec: 'RightCmd', label: '⌘' });
      await view.page.waitForFunction(() => document.querySelector('[data-testid="settings-status"]').dataset.status === 'ready');
      assert.equal(await status.textContent(), 'Ready');
      // Ready at once, not only once the delayed save went through.
      assert.equal((await view.invoked('save_configuration')).length, 0);
      await view.waitForInvoke('save_configuration');
      const [save] = await view.invoked('save_configuration');
      assert.deepEqual(save.payload.dirtySettingsKeys.sort(), ['recordingHotkey', 'settingsHotkey']);
      assert.equal(save.payload.settings.recordingHotkey, 'RightCmd');
      await view.page.waitForFunction(() => ['saved', 'ready'].includes(document.querySelector('[data-testid="settings-status"]').dataset.status));
      assert.doesNotMatch(await status.textContent(), /must not be empty/);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('gives the capture hint its own room: it covers no row, notice or heading, in both languages', async () => {
    for (const language of ['ru', 'en']) {
      const view = await hotkeysPage(language, HEALTH);
      try {
        await view.page.locator('[data-testid="hotkeys-health-scenario_nav_selection"]').waitFor();
        for (const key of ['recordingHotkey', 'settingsHotkey', 'voicePrevScenarioHotkey', 'prevScenarioHotkey', 'scenario-translate-en']) {
          const button = view.page.locator(`[data-testid="hotkeys-${key}-button"]`);
          await button.click();
          const hint = view.page.getByRole('tooltip');
          await hint.waitFor();
          assert.deepEqual(await view.page.evaluate(coveredByHint), [], `${language}: the hint of ${key}`);
          assert.equal(await button.getAttribute('aria-describedby'), await hint.getAttribute('id'));
          await button.click();
          await hint.waitFor({ state: 'detached' });
        }
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  });

  it('takes screenshots of the tab, a capture and the notices', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const language of ['ru', 'en']) {
      const view = await hotkeysPage(language, HEALTH);
      try {
        await view.page.locator('[data-testid="hotkeys-health-scenario_nav_selection"]').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `hotkeys-chromium-${language}.png`) });
        await view.page.locator('[data-testid="hotkeys-settingsHotkey-button"]').click();
        await view.emit('hotkey-capture', { state: 'pending', label: '⌃⌥' });
        await view.page.getByRole('tooltip').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `hotkeys-chromium-${language}-capturing.png`) });
        await view.emit('hotkey-capture', { state: 'captured', spec: 'Ctrl+Option+T', label: '⌃⌥T' });
        // In a narrow column: the hint, then a rejected key's message in its place.
        const nav = view.page.locator('[data-testid="hotkeys-voicePrevScenarioHotkey-button"]');
        await nav.click();
        await view.page.getByRole('tooltip').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `hotkeys-chromium-${language}-capturing-nav.png`) });
        await view.emit('hotkey-capture', { state: 'rejected', code: 'hotkey.toggle_key', message: 'raw' });
        await view.page.locator('[data-testid="hotkeys-voicePrevScenarioHotkey-error"]').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `hotkeys-chromium-${language}-rejected.png`) });
        await nav.click();
        // A lone modifier: Right Ctrl held, then recorded alone, with the reset beside it that
        // brings the default back.
        const recording = view.page.locator('[data-testid="hotkeys-recordingHotkey-button"]');
        await recording.click();
        await view.emit('hotkey-capture', { state: 'pending', label: '⌃' });
        await view.page.waitForFunction(() => document.querySelector('[data-testid="hotkeys-recordingHotkey-button"]').textContent === 'Ctrl');
        await view.page.screenshot({ path: join(SHOTS, `hotkeys-chromium-${language}-capturing-modifier.png`) });
        await view.emit('hotkey-capture', { state: 'captured', spec: 'RightControl', label: '⌃' });
        await view.page.locator('[data-testid="hotkeys-recordingHotkey-reset"]').waitFor();
        await view.page.screenshot({ path: join(SHOTS, `hotkeys-chromium-${language}-captured-modifier.png`) });
        await recording.click();
        await view.emit('hotkey-capture', { state: 'captured', spec: 'Ctrl+Option+T', label: '⌃⌥T' });
        await view.page.locator('[data-testid="hotkeys-conflict"]').waitFor();
        await view.page.evaluate(() => {
          const pane = document.querySelector('[data-testid="settings-pane"]');
          pane.scrollTop = pane.scrollHeight;
        });
        await view.page.screenshot({ path: join(SHOTS, `hotkeys-chromium-${language}-conflict.png`) });
        assert.deepEqual(await violations(view), []);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  });
});
