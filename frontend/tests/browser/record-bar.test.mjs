// The record bar and the update window in Chromium over the scripted native side: a dictation,
// an error and an update, each with the exact command arguments, and a screenshot of every
// state of the bar in each style.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage, snapshot, startBrowser, startServer, violations } from './harness.mjs';

const FIXTURES = new URL('../../../tests/fixtures/flow-view/', import.meta.url);
const view = (name) => JSON.parse(readFileSync(new URL(`${name}.json`, FIXTURES), 'utf8'));
const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'record-bar') : null;
const KEYED = [{ id: 'provider-1', apiKind: 'openaiCompatible', auth: 'keySet' }];
const BAR_COMMANDS = { get_flow_view: view('idle'), resize_bar_window: null, dismiss_flow_notice: null, subscribe_audio_level: null };

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function openBar(style, extra = {}) {
  const page = await openPage(browser, server.origin, '/', {
    commands: { get_configuration_snapshot: snapshot('en', { themeStyle: style, providers: KEYED }), ...BAR_COMMANDS, ...extra },
    viewport: { width: 540, height: 260 },
  });
  await page.page.locator('[data-screen="record-bar"]').waitFor();
  await page.waitForInvoke('get_flow_view');
  await page.page.waitForFunction(() => window.__native.posted.some((m) => m.operation === 'event.listen' && m.args.event === 'flow-changed'));
  return page;
}

// The characters on the page that no installed font can draw (they show as empty boxes, in
// Chromium and in the WebKit bar alike, which use the same fonts), asked of fontconfig.
const fontless = new Map();
async function charactersWithoutFont(page) {
  const text = await page.page.evaluate(() => document.body.innerText);
  const missing = [];
  for (const ch of new Set(text)) {
    const code = ch.codePointAt(0);
    if (code < 0x80 || /\s/u.test(ch)) continue;
    if (!fontless.has(ch)) fontless.set(ch, execFileSync('fc-list', [`:charset=${code.toString(16)}`, 'family'], { encoding: 'utf8' }).trim() === '');
    if (fontless.get(ch)) missing.push(ch);
  }
  return missing;
}

const phase = (page, name) => page.page.waitForFunction((p) => document.querySelector('[data-screen="record-bar"]')?.dataset.phase === p, name);

describe('record bar', () => {
  for (const style of ['classic', 'gloss']) {
    it(`runs a dictation from the picker to delivery (${style})`, async () => {
      const bar = await openBar(style, {
        confirm_flow_scenario: view('recording'),
        advance_flow_hotkey: view('transcribing'),
      });
      try {
        await bar.emit('flow-changed', view('picker'));
        await phase(bar, 'scenario_select');
        await bar.page.keyboard.press('2');
        await bar.waitForInvoke('confirm_flow_scenario');
        await bar.emit('flow-changed', view('recording'));
        await phase(bar, 'recording_for_scenario');
        await bar.waitForInvoke('subscribe_audio_level');
        const channel = await bar.channelOf('subscribe_audio_level', 'onAudioLevel');
        assert.ok(channel > 0);
        for (let i = 0; i < 5; i += 1) await bar.send(channel, i, { level: 0.3 + i * 0.1, spectrum: Array.from({ length: 32 }, (_, b) => -20 - b) });
        if (style === 'classic') await bar.page.waitForFunction(() => Number(document.querySelector('.kt-meter-level')?.dataset.lit) > 10);
        else await bar.page.waitForFunction(() => Array.from(document.querySelectorAll('.kt-spectrum-bar')).some((b) => Number(b.style.getPropertyValue('--h')) > 0.5));
        await bar.page.keyboard.press('Space');
        await bar.waitForInvoke('advance_flow_hotkey');
        await bar.emit('flow-changed', view('transcribing'));
        await bar.emit('flow-changed', view('llm-step'));
        await bar.emit('flow-changed', view('typing'));
        await bar.emit('flow-changed', view('idle'));
        await bar.emit('flow-output-notification', { sessionId: 7, outcome: 'typed', error: null, warning: null });
        await bar.waitForInvoke('dismiss_flow_notice');
        assert.deepEqual(await bar.invoked('confirm_flow_scenario'), [{ rosterRevision: 4, scenarioId: 'polish', sessionId: 7 }]);
        assert.deepEqual(await bar.invoked('advance_flow_hotkey'), [{ sessionId: 7, source: 'recording' }]);
        assert.equal((await bar.invoked('subscribe_audio_level')).length, 1);
        assert.deepEqual(await bar.invoked('dismiss_flow_notice'), [{}]);
        const sizes = await bar.invoked('resize_bar_window');
        assert.ok(sizes.length >= 1);
        assert.equal(sizes[sizes.length - 1].contentWidth, style === 'classic' ? 516 : 376);
        assert.deepEqual(await violations(bar), []);
        assert.deepEqual(bar.problems, []);
      } finally {
        await bar.close();
      }
    });
  }

  it('shows an error with Details, Copy, Fix and Retry', async () => {
    const report = 'Parlix 1.55.0\ncode: engine.start_failed\nretryable: true\nscenario: polish\nkind: voice\nstep: 2/2';
    const bar = await openBar('classic', { build_error_report: report, copy_error_report: null, open_settings_with_route: null, retry_flow_scenario: view('llm-step') });
    try {
      await bar.emit('flow-changed', view('error'));
      await phase(bar, 'error');
      await bar.page.getByRole('button', { name: 'Details' }).click();
      await bar.page.getByText('code: engine.start_failed').waitFor();
      await bar.page.getByRole('button', { name: 'The report replaces the current clipboard contents.' }).click();
      await bar.page.getByRole('button', { name: 'Fix' }).click();
      await bar.page.getByRole('button', { name: 'Retry' }).click();
      await bar.waitForInvoke('retry_flow_scenario');
      const expected = { errorCode: 'engine.start_failed', retryable: true, scenarioId: 'polish', scenarioKind: 'voice', processorIndex: 1, processorCount: 2 };
      assert.deepEqual(await bar.invoked('build_error_report'), [{ report: expected }]);
      assert.deepEqual(await bar.invoked('copy_error_report'), [{ report: expected }]);
      assert.deepEqual(await bar.invoked('open_settings_with_route'), [{ target: { kind: 'provider', providerId: 'provider-1' }, recoverySessionId: 7 }]);
      assert.deepEqual(await bar.invoked('retry_flow_scenario'), [{ sessionId: 7 }]);
      assert.equal((await bar.invoked('begin_record_bar_drag')).length, 0);
      assert.deepEqual(await violations(bar), []);
      assert.deepEqual(bar.problems, []);
    } finally {
      await bar.close();
    }
  });

  it('answers the commands the back end does not wire yet gracefully', async () => {
    const bar = await openPage(browser, server.origin, '/', { commands: { get_configuration_snapshot: snapshot('en', { providers: KEYED }) }, viewport: { width: 540, height: 200 } });
    try {
      await bar.page.locator('[data-screen="record-bar"]').waitFor();
      await bar.page.locator('.kt-rack').dispatchEvent('mousedown', { button: 0 });
      await bar.page.waitForFunction(() => window.__native.logs.some((l) => l.message.startsWith('[record-bar] begin_record_bar_drag failed: ')));
      const messages = (await bar.logs()).map((l) => l.message);
      assert.ok(messages.includes('get_flow_view failed: command `get_flow_view` is not available yet'), messages.join('\n'));
      assert.ok(messages.includes('[cycle] resize_bar_window failed: command `resize_bar_window` is not available yet'), messages.join('\n'));
      await bar.page.getByText('R Super — record').waitFor();
      assert.deepEqual(bar.problems, []);
    } finally {
      await bar.close();
    }
  });

  it('takes a screenshot of every state in each style', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const style of ['classic', 'brut', 'gloss']) {
      const bar = await openBar(style, { build_error_report: 'Parlix 1.55.0\ncode: engine.start_failed' });
      try {
        await bar.page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'reduce' });
        const shoot = async (state) => {
          await bar.page.screenshot({ path: join(SHOTS, `chromium-${style}-${state}.png`) });
          assert.deepEqual(await charactersWithoutFont(bar), [], `${style} ${state}`);
        };
        await shoot('idle');
        await bar.emit('flow-changed', view('picker'));
        await phase(bar, 'scenario_select');
        await shoot('picker');
        await bar.emit('flow-changed', view('recording'));
        await bar.waitForInvoke('subscribe_audio_level');
        const channel = await bar.channelOf('subscribe_audio_level', 'onAudioLevel');
        for (let i = 0; i < 8; i += 1) await bar.send(channel, i, { level: 0.2 + (i % 4) * 0.15, spectrum: Array.from({ length: 32 }, (_, b) => -18 - ((b * 7 + i * 3) % 30)) });
        await shoot('recording');
        await bar.emit('flow-changed', view('transcribing'));
        await bar.page.waitForTimeout(700);
        await shoot('transcribing');
        await bar.emit('flow-changed', view('llm-step'));
        await bar.page.waitForTimeout(400);
        await shoot('llm-step');
        await bar.emit('flow-changed', view('error'));
        await phase(bar, 'error');
        await shoot('error');
        assert.deepEqual(await violations(bar), []);
        assert.deepEqual(bar.problems, []);
      } finally {
        await bar.close();
      }
    }
  });
});

describe('update window', () => {
  it('goes from the offer to a pending restart, sending the installed version and a progress channel', async () => {
    const offer = { currentVersion: '1.5.0', version: '1.6.0', date: '2026-02-01 9:30:00.0 +00:00:00', body: '' };
    const changelog = [
      { version: '1.6.0', date: '2026-02-01', notes: '## New\n\n- [x] Faster **start**\n- [ ] Later\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~ see <https://example.com/notes> <img src=x onerror="window.__pwned=1"> [x](javascript:alert(1))' },
      { version: '1.5.1', date: null, notes: 'Fixes.' },
    ];
    const update = await openPage(browser, server.origin, '/update', {
      commands: { get_configuration_snapshot: snapshot('en'), check_for_app_update: offer, get_update_changelog: changelog, round_window_corners: null, relaunch_after_update: false, install_app_update: null },
      refused: ['window.set_title'],
      viewport: { width: 560, height: 520 },
    });
    try {
      await update.page.getByText('Version 1.6.0 is available').waitFor();
      await update.page.getByText('2 releases').waitFor();
      await update.page.locator('.kt-markdown table').first().waitFor();
      assert.equal(await update.page.evaluate(() => window.__pwned), undefined);
      assert.equal(await update.page.locator('.kt-markdown img').count(), 0);
      assert.equal(await update.page.locator('.kt-markdown a').count(), 1);
      await update.page.locator('.kt-markdown a').click();
      await update.page.waitForFunction(() => window.__native.posted.some((m) => m.operation === 'opener.open_url'));
      assert.equal(new URL(update.page.url()).pathname, '/update');
      // Progress arrives on the channel while the install runs.
      await update.page.evaluate(() => {
        window.__native.handlers = {
          install_app_update: (args) =>
            new Promise((resolve) => {
              const id = Number(args.onProgress.slice('__CHANNEL__:'.length));
              window.__native.send(id, 0, { phase: 'starting', downloadedBytes: 0, contentLength: null });
              window.__native.send(id, 1, { phase: 'downloading', downloadedBytes: 512, contentLength: 1024 });
              window.__finishInstall = () => {
                window.__native.send(id, 2, { phase: 'installing', downloadedBytes: 1024, contentLength: 1024 });
                setTimeout(() => resolve(null), 50);
              };
            }),
        };
      });
      await update.page.getByRole('button', { name: 'Update', exact: true }).click();
      await update.page.getByText('Downloading update… 50%').waitFor();
      assert.equal(await update.page.getByRole('button', { name: 'Later' }).isDisabled(), true);
      await update.page.evaluate(() => window.__finishInstall());
      await update.page.getByText('The update is installed. Restart Parlix when you are done.').waitFor();
      const installs = await update.invoked('install_app_update');
      assert.equal(installs.length, 1);
      assert.equal(installs[0].expectedVersion, '1.6.0');
      assert.match(installs[0].onProgress, /^__CHANNEL__:\d+$/);
      assert.deepEqual(await update.invoked('relaunch_after_update'), [{}]);
      assert.equal((await update.invoked('check_for_app_update')).length, 2);
      const opened = (await update.posted()).filter((m) => m.operation === 'opener.open_url').map((m) => m.args);
      assert.deepEqual(opened, [{ url: 'https://example.com/notes' }]);
      assert.deepEqual(await violations(update), []);
      assert.deepEqual(update.problems, []);
    } finally {
      await update.close();
    }
  });
});
