import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startServer, violations } from './harness.mjs';

let server;
let browser;
let view;
before(async () => {
  server = await startServer();
  browser = await startBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

async function open(viewport = { width: 880, height: 640 }) {
  view = await openPage(browser, server.origin, '/showcase/', { viewport });
  await view.page.getByRole('button', { name: 'Plain picker' }).waitFor();
  return view;
}

const options = (page) => page.locator('[role="option"]').allInnerTexts();

describe('showcase', () => {
  it('is served at /showcase and invokes no command', async () => {
    await open();
    try {
      assert.equal(await view.page.title(), 'Parlix — Visual Showcase');
      assert.equal((await view.posted()).filter((m) => m.kind === 'invoke').length, 0);
      assert.equal(await view.page.locator('.kt-icon-unknown').count(), 1);
      assert.deepEqual(await violations(view), []);
      assert.deepEqual(view.problems, []);
      // Fonts are files of the table, under our own family names.
      const fonts = await view.page.evaluate(async () => {
        await document.fonts.ready;
        return [...document.fonts].map((f) => f.family.replaceAll('"', ''));
      });
      assert.ok(fonts.includes('Parlix Nordwand Mono'), fonts.join(', '));
      assert.ok(fonts.includes('Parlix Geologica'));
    } finally {
      await view.close();
    }
  });

  it('lets the picker be driven by keys and closed by Escape or a press outside', async () => {
    await open();
    const { page } = view;
    try {
      const button = page.getByRole('button', { name: 'Plain picker' });
      await button.click();
      assert.deepEqual(await options(page), ['ALPHA', 'BETA', 'GAMMA', 'DELTA']);
      // The focus starts on the chosen BETA; past the last one it wraps to the first.
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      assert.equal(await page.getByTestId('plain-value').innerText(), 'alpha');
      assert.equal(await page.locator('[role="listbox"]').count(), 0);
      assert.ok(await button.evaluate((b) => b === document.activeElement));

      await button.click();
      await page.keyboard.type('ta');
      assert.deepEqual(await options(page), ['BETA', 'DELTA']);
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('Enter');
      assert.equal(await page.getByTestId('plain-value').innerText(), 'delta');

      await button.click();
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('[role="listbox"]').count(), 0);
      assert.ok(await button.evaluate((b) => b === document.activeElement));

      await button.click();
      await page.mouse.click(600, 20);
      assert.equal(await page.locator('[role="listbox"]').count(), 0);
    } finally {
      await view.close();
    }
  });

  it('loads the paged picker page by page, without duplicates', async () => {
    await open();
    const { page } = view;
    try {
      const button = page.getByRole('button', { name: 'Paged picker' });
      await button.click();
      await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 3);
      await page.locator('[data-more]').click();
      await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 5);
      assert.deepEqual(await options(page), ['alpha-mini', 'beta-large', 'gamma-8b', 'delta-70b', 'epsilon-1b']);
      await page.keyboard.press('Escape');
      // Opening again loads the next page from where the cache stopped.
      await button.click();
      await page.waitForFunction(() => document.querySelectorAll('[role="option"]').length === 6);
      assert.equal(await page.locator('[data-more]').count(), 0);
      await page.getByRole('option', { name: 'zeta-coder' }).click();
      assert.equal(await page.getByTestId('paged-value').innerText(), 'zeta-coder');
      // The manual entry and back.
      await button.click();
      await page.getByRole('button', { name: 'Enter manually' }).click();
      await page.getByRole('textbox', { name: 'Paged picker' }).fill('own-model');
      assert.equal(await page.getByTestId('paged-value').innerText(), 'own-model');
      await page.getByRole('button', { name: 'Back to the list' }).click();
      await page.getByRole('button', { name: 'Paged picker' }).waitFor();
    } finally {
      await view.close();
    }
  });

  it('keeps floating layers inside the window at every edge', async () => {
    const viewport = { width: 640, height: 480 };
    await open(viewport);
    const { page } = view;
    try {
      for (const corner of ['tl', 'tr', 'bl', 'br']) {
        const anchor = page.locator(`[data-corner="${corner}"]`);
        await anchor.click();
        const layer = page.locator(`[data-popover="${corner}"]`);
        await page.waitForFunction((c) => {
          const el = document.querySelector(`[data-popover="${c}"]`)?.closest('.kt-layer');
          return el && getComputedStyle(el).visibility === 'visible' && getComputedStyle(el).opacity === '1';
        }, corner);
        const box = await layer.evaluate((el) => el.closest('.kt-layer').getBoundingClientRect().toJSON());
        const a = await anchor.evaluate((el) => el.getBoundingClientRect().toJSON());
        assert.ok(box.left >= 8 && box.top >= 8, `${corner}: ${JSON.stringify(box)}`);
        assert.ok(box.right <= viewport.width - 8 && box.bottom <= viewport.height - 8, `${corner}: ${JSON.stringify(box)}`);
        if (corner.startsWith('t')) assert.ok(Math.abs(box.top - (a.bottom + 4)) < 1, `${corner} opens below`);
        else assert.ok(Math.abs(box.bottom - (a.top - 4)) < 1, `${corner} flips above`);
        if (corner.endsWith('l')) assert.ok(Math.abs(box.left - Math.max(8, a.left)) < 1);
        else assert.ok(Math.abs(box.right - Math.min(viewport.width - 8, a.right)) < 1);
        await anchor.click();
      }
      // A layer follows its anchor when the page scrolls, and hides while the anchor is gone.
      const picker = page.getByRole('button', { name: 'Plain picker' });
      await picker.click();
      await page.evaluate(() => window.scrollBy(0, 10000));
      await page.waitForFunction(() => {
        const layer = document.querySelector('[role="listbox"]')?.closest('.kt-layer');
        return layer && getComputedStyle(layer).visibility === 'hidden';
      });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.waitForFunction(() => {
        const layer = document.querySelector('[role="listbox"]')?.closest('.kt-layer');
        return layer && getComputedStyle(layer).visibility === 'visible';
      });
    } finally {
      await view.close();
    }
  });
});
