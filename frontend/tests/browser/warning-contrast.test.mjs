// The record bar's warning that a scenario's language-model step failed and the raw text was
// inserted, and the classic bar's attention line above it, measured from the colours the page
// computes: the text against the bar it sits on, in each style and both modes. The bar is
// translucent over whatever the desktop shows, and without a compositor X draws it over black,
// so the text must read over the bar laid on black and on white alike, as the bar's own text
// does.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { contrast, openPage, parseColour, serverAndBrowser, snapshot } from './harness.mjs';

const FIXTURES = new URL('../../../tests/fixtures/flow-view/', import.meta.url);
const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'record-bar') : null;
const KEYED = [{ id: 'provider-1', apiKind: 'openaiCompatible', auth: 'keySet' }];
// Normal-size text (the bar's 12 and 14 px) needs 4.5:1.
const AA_TEXT = 4.5;
const shared = serverAndBrowser();

const over = (top, under) => ({
  r: top.r * top.a + under.r * (1 - top.a),
  g: top.g * top.a + under.g * (1 - top.a),
  b: top.b * top.a + under.b * (1 - top.a),
  a: 1,
});

// The text's colour and the backgrounds under it, innermost first, as the page computes them.
async function colours(view, selector) {
  return view.page.locator(selector).first().evaluate((el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) layers.push(getComputedStyle(e).backgroundColor);
    return { text: getComputedStyle(el).color, size: getComputedStyle(el).fontSize, layers };
  });
}

// The text's contrast with its backgrounds laid over the desktop's `backdrop`.
function contrastOver(measured, backdrop) {
  let ground = backdrop;
  for (const layer of [...measured.layers].reverse()) ground = over(parseColour(layer), ground);
  return contrast(over(parseColour(measured.text), ground), ground);
}

const BLACK = { r: 0, g: 0, b: 0, a: 1 };
const WHITE = { r: 255, g: 255, b: 255, a: 1 };

describe('the language-model fallback warning', () => {
  for (const style of ['classic', 'brut', 'gloss']) {
    for (const appearance of ['dark', 'light']) {
      it(`reads as well as the bar's own text in ${style}, ${appearance}`, async () => {
        const flowView = JSON.parse(readFileSync(new URL('idle.json', FIXTURES), 'utf8'));
        const view = await openPage(shared.browser, shared.server.origin, '/', {
          commands: {
            get_configuration_snapshot: snapshot('en', { themeStyle: style, appearance, providers: KEYED }),
            get_flow_view: flowView,
            resize_bar_window: null,
            dismiss_flow_notice: null,
            subscribe_audio_level: null,
          },
          viewport: { width: 540, height: 160 },
        });
        try {
          await view.page.locator('[data-screen="record-bar"]').waitFor();
          await view.page.waitForFunction(() => window.__native.posted.some((m) => m.operation === 'event.listen' && m.args.event === 'flow-changed'));
          await view.emit('flow-output-notification', { sessionId: 7, outcome: 'inserted', error: null, warning: 'llm_unprocessed' });
          const warning = view.page.locator('.tone-warn', { hasText: 'Provider error. Text inserted' });
          await warning.first().waitFor();
          assert.equal(await view.page.evaluate(() => document.documentElement.dataset.themeMode), appearance);
          const measured = await colours(view, '.kt-rack.tone-warn .kt-rack-line, .kt-hint.tone-warn');
          assert.ok(parseFloat(measured.size) < 18, `normal-size text: ${measured.size}`);
          // The bar's own text on the same ground, which the warning must not fall below.
          const own = { ...measured, text: await view.page.evaluate(() => getComputedStyle(document.querySelector('.kt-bar-screen')).color) };
          for (const [name, backdrop] of [['black', BLACK], ['white', WHITE]]) {
            const ratio = contrastOver(measured, backdrop);
            assert.ok(ratio >= AA_TEXT, `${measured.text} on ${measured.layers.join(' over ')} over ${name}: ${ratio.toFixed(2)}:1`);
            assert.ok(contrastOver(own, backdrop) >= AA_TEXT, `the bar's own text over ${name}`);
          }
          if (SHOTS) {
            mkdirSync(SHOTS, { recursive: true });
            await view.page.screenshot({ path: join(SHOTS, `chromium-${style}-${appearance}-llm-fallback-warning.png`) });
          }
        } finally {
          await view.close();
        }
      });
    }
  }
});

// The classic bar's idle notice: its service line, "! Attention", is the warning's heading and
// reads over the bar wherever it stands; the notice under it carries no "!" of its own.
describe('the attention line of the classic bar', () => {
  for (const appearance of ['dark', 'light']) {
    for (const language of ['en', 'ru']) {
      it(`reads at 4.5:1 over black and white and is marked once, ${appearance}, ${language}`, async () => {
        const flowView = JSON.parse(readFileSync(new URL('idle.json', FIXTURES), 'utf8'));
        const view = await openPage(shared.browser, shared.server.origin, '/', {
          commands: {
            get_configuration_snapshot: snapshot(language, { themeStyle: 'classic', appearance, providers: KEYED }),
            get_flow_view: flowView,
            resize_bar_window: null,
            dismiss_flow_notice: null,
            subscribe_audio_level: null,
          },
          viewport: { width: 540, height: 160 },
          reducedMotion: 'reduce',
        });
        try {
          await view.page.locator('[data-screen="record-bar"]').waitFor();
          await view.page.waitForFunction(() => window.__native.posted.some((m) => m.operation === 'event.listen' && m.args.event === 'flow-changed'));
          await view.emit('flow-output-notification', { sessionId: 7, outcome: 'inserted', error: null, warning: 'llm_unprocessed' });
          await view.page.locator('.kt-rack.tone-warn').waitFor();
          assert.equal(await view.page.evaluate(() => document.documentElement.dataset.themeMode), appearance);
          const heading = language === 'ru' ? '! Внимание' : '! Attention';
          assert.equal(await view.page.locator('.kt-rack-left').innerText(), heading.toUpperCase());
          const measured = await colours(view, '.kt-rack.tone-warn .kt-rack-left');
          for (const [name, backdrop] of [['black', BLACK], ['white', WHITE]]) {
            const ratio = contrastOver(measured, backdrop);
            assert.ok(ratio >= AA_TEXT, `${measured.text} on ${measured.layers.join(' over ')} over ${name}: ${ratio.toFixed(2)}:1`);
          }
          const panel = await view.page.locator('.kt-rack').innerText();
          assert.equal(panel.split('!').length - 1, 1, panel);
          if (SHOTS) {
            mkdirSync(SHOTS, { recursive: true });
            await view.page.screenshot({ path: join(SHOTS, `chromium-classic-${appearance}-${language}-attention.png`) });
          }
        } finally {
          await view.close();
        }
      });
    }
  }
});
