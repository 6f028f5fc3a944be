// The statistics tab in Chromium over the scripted native side: every period with its figures,
// the chart's tooltip by pointer and by keyboard, the failure line, and screenshots in both
// languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, settingsWindowCommands, snapshot, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const shared = serverAndBrowser();

const HOUR = 3600_000;
const midnight = () => {
  const d = new Date();
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
};
// The 30 days up to today in calendar weeks from Monday: five or six, by the weekday of today.
const weeksIn30Days = () => {
  const now = new Date();
  let weeks = 1;
  for (let back = 28; back >= 0; back -= 1) {
    if (new Date(now.getFullYear(), now.getMonth(), now.getDate() - back).getDay() === 1) weeks += 1;
  }
  return weeks;
};

function record(bucketStartMs, extra = {}) {
  return {
    bucketStartMs,
    scenarioId: 'dictation',
    scenarioTitle: 'Dictation',
    source: 'voice',
    requestCount: 2,
    successCount: 2,
    successfulDurationMs: 1800,
    voiceWordCount: 120,
    voiceRecordingSeconds: 60,
    selectedTextCharCount: null,
    ...extra,
  };
}

// Today: two dictations and a text fix; this week and earlier: more, so every period differs.
function usage() {
  const today = midnight();
  const text = { scenarioId: 'fix', scenarioTitle: 'Fix grammar', source: 'selected_text', voiceWordCount: null, voiceRecordingSeconds: null, selectedTextCharCount: 840, requestCount: 3, successCount: 1, insertedCount: 1 };
  return {
    detailedSinceMs: today - 200 * 24 * HOUR,
    hourly: [
      record(today + 1 * HOUR),
      record(today + 2 * HOUR, text),
      record(today - 24 * HOUR),
      record(today - 3 * 24 * HOUR, text),
      record(today - 12 * 24 * HOUR, { requestCount: 5, successCount: 4 }),
      record(today - 120 * 24 * HOUR),
    ],
  };
}

function commands(language, more = {}) {
  return settingsWindowCommands(language, { recordingHotkey: 'Ctrl+Space' }, { get_scenario_usage_stats: usage(), get_recording_stats: { totalSeconds: 5400, sessionCount: 31 }, ...more });
}

async function statisticsPage(language = 'en', more = {}) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: commands(language, more) });
  await view.page.locator('[data-testid="settings-pane"][data-tab="general"]').waitFor();
  await view.page.locator('[data-testid="settings-tab-statistics"]').click();
  await view.page.locator('[data-testid="statistics-tab"]').waitFor();
  return view;
}

const period = (view, value) => view.page.locator(`[data-testid="statistics-period"] [data-value="${value}"]`).click();
const text = (view, id) => view.page.locator(`[data-testid="${id}"]`).innerText();

describe('statistics tab', () => {
  it('shows each period with its figures, buckets and scenario rows', async () => {
    const view = await statisticsPage();
    try {
      const cases = [
        ['today', '4', 24, 2],
        ['7d', '8', 7, 2],
        ['30d', '12', weeksIn30Days(), 2],
        ['all', '14', null, 2],
      ];
      for (const [name, successes, buckets, rowsCount] of cases) {
        await period(view, name);
        await view.page.waitForFunction((s) => document.querySelector('[data-testid="statistics-successes"]')?.textContent === s, successes);
        const points = await view.page.locator('[data-testid="statistics-point"]').count();
        if (buckets !== null) assert.equal(points, buckets, name);
        else assert.ok(points > 0 && points <= 24, `${name}: ${points}`);
        assert.equal(await view.page.locator('[data-testid="statistics-row"]').count(), rowsCount, name);
      }
      await period(view, 'today');
      await view.page.waitForFunction(() => document.querySelector('[data-testid="statistics-successes"]')?.textContent === '4');
      assert.match(await text(view, 'statistics-headline'), /^Parlix helped you 4 times\.\s+\?$/);
      assert.equal(await text(view, 'statistics-comparison'), '100% more than the previous period');
      assert.equal(await text(view, 'statistics-saved'), '2m');
      assert.match(await text(view, 'statistics-peak'), /^Voice peaked on 01:00-02:00 with 2m saved\. Text peaked on 02:00-03:00 with 840 characters processed\.$/);
      const rows = await view.page.locator('[data-testid="statistics-row"]').allInnerTexts();
      assert.match(rows[0], /Dictation\s+2\s+2 100%\s+900ms\s+2m saved/);
      assert.match(rows[1], /Fix grammar\s+3\s+2 67%\s+900ms\s+840 chars/);
      assert.deepEqual(await violations(view), []);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('writes Russian units with a space, and the middle axis value as it is', async () => {
    const view = await statisticsPage('ru');
    try {
      await period(view, 'today');
      await view.page.waitForFunction(() => document.querySelector('[data-testid="statistics-successes"]')?.textContent === '4');
      const plain = (text) => text.replace(/[\u00a0\u202f]/g, ' ');
      assert.equal(plain(await text(view, 'statistics-saved')), '2 мин');
      assert.equal(plain(await text(view, 'statistics-comparison')), '100 % к прошлому периоду');
      const rows = (await view.page.locator('[data-testid="statistics-row"]').allInnerTexts()).map(plain);
      assert.match(rows[0], /Dictation\s+2\s+2 100 %\s+900 мс\s+Сэкономлено 2 мин/);
      // Two voice runs in the busiest hour: the lines stand at 2, 1 and 0.
      assert.deepEqual(await view.page.locator('.kt-stats-axis span').allInnerTexts(), ['2', '1', '0']);
      await period(view, 'all');
      await view.page.locator('[data-testid="statistics-chart"]').waitFor();
      // Four in one month: the middle line is 2; with three a half shows as "1,5".
      const axis = await view.page.locator('.kt-stats-axis span').allInnerTexts();
      assert.equal(axis.length, 3);
      assert.equal(Number(axis[1].replace(',', '.')) * 2, Number(axis[0]));
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('keeps the bucket labels apart and inside the chart for every period in both languages', async () => {
    for (const language of ['en', 'ru']) {
      const view = await statisticsPage(language);
      try {
        for (const [name, least] of [['today', 4], ['7d', 7], ['30d', 2], ['all', 4]]) {
          await period(view, name);
          await view.page.locator('[data-testid="statistics-chart"]').waitFor();
          const boxes = await view.page.evaluate(() => {
            const card = document.querySelector('[data-testid="statistics-chart"]').getBoundingClientRect();
            const labels = [...document.querySelectorAll('.kt-stats-xlabels span')].filter((l) => getComputedStyle(l).visibility !== 'hidden').map((l) => l.getBoundingClientRect());
            return { card: { left: card.left, right: card.right }, labels: labels.map((b) => ({ left: b.left, right: b.right, width: b.width })) };
          });
          const where = `${language} ${name}: ${JSON.stringify(boxes)}`;
          assert.ok(boxes.labels.length >= least, where);
          boxes.labels.forEach((b, i) => {
            assert.ok(b.width > 0 && b.left >= boxes.card.left && b.right <= boxes.card.right, where);
            if (i > 0) assert.ok(boxes.labels[i - 1].right <= b.left, where);
          });
        }
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  });

  it('shows a tooltip for a bucket under the pointer or in focus, and hides it on Escape', async () => {
    const view = await statisticsPage();
    try {
      await period(view, 'today');
      const point = view.page.locator('[data-testid="statistics-point"]').nth(1);
      await point.hover();
      const tooltip = view.page.locator('[data-testid="statistics-tooltip"]');
      await tooltip.waitFor();
      const lines = (await tooltip.innerText()).split('\n');
      assert.match(lines[0], /, 01:00-02:00$/);
      assert.deepEqual(lines.slice(1), ['Runs: 2', 'Average execution time: 900ms', 'Voice scenarios: 2 · 120 words · 2m saved', 'Text scenarios: 0 · n/a chars']);
      const box = await tooltip.boundingBox();
      assert.ok(box.width === 320 && box.x >= 8 && box.x + box.width <= 980 - 8 && box.y >= 8, JSON.stringify(box));
      await view.page.mouse.move(5, 5);
      await tooltip.waitFor({ state: 'detached' });
      await view.page.locator('[data-testid="statistics-point"]').nth(2).focus();
      await tooltip.waitFor();
      assert.match(await tooltip.innerText(), /Text scenarios: 2 · 840 chars/);
      await view.page.keyboard.press('Escape');
      await tooltip.waitFor({ state: 'detached' });
      await view.page.locator('[data-testid="statistics-info"]').hover();
      const info = await text(view, 'statistics-info-popover');
      assert.match(info, /Before v1\.9\.1\n+1h 30m across 31 voice sessions\./);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('says so in every section when the usage cannot be read', async () => {
    const view = await statisticsPage('en', {});
    try {
      await view.page.evaluate(() => {
        delete window.__native.config.commands.get_scenario_usage_stats;
        window.__native.config.failing.get_scenario_usage_stats = 'usage unreadable';
      });
      await view.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await view.page.waitForFunction(() => document.querySelectorAll('.kt-hist-alert').length === 3);
      assert.ok((await view.logs()).some((l) => String(l.message).includes('[statistics] scenario usage stats failed: usage unreadable')));
    } finally {
      await view.close();
    }
  });

  it('takes screenshots of every period', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    mkdirSync(SHOTS, { recursive: true });
    for (const language of ['en', 'ru']) {
      for (const appearance of ['light', 'dark']) {
        const view = await statisticsPage(language, { get_configuration_snapshot: snapshot(language, { recordingHotkey: 'Ctrl+Space', autoUpdateCheckEnabled: false, appearance }) });
        try {
          await view.page.waitForFunction((mode) => document.documentElement.dataset.themeMode === mode, appearance);
          for (const name of ['today', '7d', '30d', 'all']) {
            await period(view, name);
            await view.page.locator('[data-testid="statistics-chart"]').waitFor();
            if (name === '7d') await view.page.locator('[data-testid="statistics-point"]').nth(5).hover();
            const suffix = appearance === 'light' ? '' : `-${appearance}`;
            await view.page.screenshot({ path: join(SHOTS, `statistics-chromium-${language}-${name}${suffix}.png`) });
            await view.page.mouse.move(5, 5);
          }
          assert.deepEqual(view.problems, []);
        } finally {
          await view.close();
        }
      }
    }
  });
});
