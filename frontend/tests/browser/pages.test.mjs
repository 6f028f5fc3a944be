import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, snapshot, violations } from './harness.mjs';

const shared = serverAndBrowser();

const TITLES = {
  ru: { main: 'Parlix', settings: 'Настройки Parlix', update: 'Обновление Parlix' },
  en: { main: 'Parlix', settings: 'Parlix Settings', update: 'Parlix Update' },
};
const SCREENS = { main: 'record-bar', settings: 'settings', update: 'update' };

describe('pages by path', () => {
  for (const language of ['ru', 'en']) {
    for (const [path, screen] of [
      ['/', 'main'],
      ['/settings', 'settings'],
      ['/settings/x', 'settings'],
      ['/update', 'update'],
      ['/nope', 'main'],
    ]) {
      it(`${path} in ${language} shows the ${screen} screen`, async () => {
        const view = await openPage(shared.browser, shared.server.origin, path, { commands: { get_configuration_snapshot: snapshot(language) } });
        try {
          await view.page.locator(`[data-screen="${SCREENS[screen]}"]`).waitFor();
          await view.page.waitForFunction((t) => document.title === t, TITLES[language][screen]);
          const posted = await view.posted();
          const title = posted.find((m) => m.operation === 'window.set_title');
          assert.equal(title?.args.title, TITLES[language][screen]);
          const text = await view.page.locator('#root').innerText();
          if (screen === 'settings') assert.match(text, language === 'ru' ? /Настройки Parlix/ : /Parlix Settings/);
          assert.deepEqual(await violations(view), []);
          assert.deepEqual(view.problems, []);
        } finally {
          await view.close();
        }
      });
    }
  }

  it('takes the system language for "auto" and logs the console attachment and the refused commands', async () => {
    const view = await openPage(shared.browser, shared.server.origin, '/update', {
      commands: { get_configuration_snapshot: snapshot('auto'), get_os_locale: 'ru' },
    });
    try {
      await view.page.waitForFunction(() => document.title === 'Обновление Parlix');
      await view.page.waitForFunction(() => window.__native.logs.some((l) => l.message.startsWith('[models] failed to prewarm STT models: ')));
      const messages = (await view.logs()).map((l) => l.message);
      assert.ok(messages.includes('[init] attachConsole: backend logs → devtools console'), messages.join('\n'));
      // The theme from the default settings: the sheet's own style in the system's mode.
      const theme = await view.page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.themeMode]);
      assert.deepEqual(theme, ['classic', 'light']);
    } finally {
      await view.close();
    }
  });

  it('follows the system colour scheme while the appearance is "system"', async () => {
    const view = await openPage(shared.browser, shared.server.origin, '/', {
      commands: { get_configuration_snapshot: snapshot('en', { appearance: 'system', themeStyle: 'gloss', accentColor: 'teal' }) },
    });
    try {
      const mode = () => view.page.evaluate(() => document.documentElement.dataset.themeMode);
      await view.page.locator('[data-screen="record-bar"]').waitFor();
      await view.page.emulateMedia({ colorScheme: 'dark' });
      await view.page.waitForFunction(() => document.documentElement.dataset.themeMode === 'dark');
      await view.page.emulateMedia({ colorScheme: 'light' });
      await view.page.waitForFunction(() => document.documentElement.dataset.themeMode === 'light');
      assert.equal(await mode(), 'light');
      const [style, accent, barHeight] = await view.page.evaluate(() => [
        document.documentElement.dataset.theme,
        document.documentElement.dataset.accent,
        getComputedStyle(document.documentElement).getPropertyValue('--kt-bar-h').trim(),
      ]);
      assert.deepEqual([style, accent, barHeight], ['gloss', 'teal', '36px']);
    } finally {
      await view.close();
    }
  });
});

describe('window frame', () => {
  it('closes the settings window through its command, minimises and drags it', async () => {
    const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: { get_configuration_snapshot: snapshot('en'), close_settings: null } });
    try {
      await view.page.locator('[data-screen="settings"]').waitFor();
      await view.page.getByRole('button', { name: 'Close' }).click();
      await view.page.getByRole('button', { name: 'Minimize' }).click();
      await view.page.locator('.kt-titlebar-title').dispatchEvent('mousedown', { button: 0 });
      await view.page.waitForFunction(() => window.__native.posted.some((m) => m.operation === 'window.start_dragging'));
      const posted = await view.posted();
      assert.equal(posted.filter((m) => m.command === 'close_settings').length, 1);
      assert.equal(posted.filter((m) => m.operation === 'window.close').length, 0);
      assert.equal(posted.filter((m) => m.operation === 'window.minimize').length, 1);
      // A press on a control is not a drag.
      const drags = posted.filter((m) => m.operation === 'window.start_dragging').length;
      assert.equal(drags, 1);
    } finally {
      await view.close();
    }
  });

  it('hides the update window on close, so a later offer can show it again', async () => {
    const view = await openPage(shared.browser, shared.server.origin, '/update', { commands: { get_configuration_snapshot: snapshot('ru') } });
    try {
      await view.page.locator('[data-screen="update"]').waitFor();
      await view.page.getByRole('button', { name: 'Close' }).click();
      await view.page.locator('.kt-titlebar').dispatchEvent('mousedown', { button: 0 });
      await view.page.waitForFunction(() => window.__native.posted.some((m) => m.operation === 'window.hide'));
      await view.page.waitForFunction(() => window.__native.posted.some((m) => m.operation === 'window.start_dragging'));
      const posted = await view.posted();
      assert.equal(posted.filter((m) => m.command === 'close_settings').length, 0);
      assert.equal(posted.filter((m) => m.operation === 'window.close').length, 0);
      assert.deepEqual(posted.filter((m) => m.operation === 'window.hide').map((m) => m.args), [{ label: 'update' }]);
    } finally {
      await view.close();
    }
  });
});
