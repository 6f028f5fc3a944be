// Shared set-up of the browser tests: the loopback server over the embedded table, one
// Chromium per test file, and pages with the shell's real page script over a scripted native
// side, as the application's windows get it.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const SERVER = process.env.PARLIX_FRONTEND_SERVER;
const BRIDGE = process.env.PARLIX_BRIDGE_SCRIPT ?? new URL('../../../src/platform/shell/bridge_page.js', import.meta.url).pathname;
const CHROMIUM = process.env.PARLIX_CHROMIUM ?? '/usr/bin/chromium';
export const TIMEOUT = 10000;

export async function startServer() {
  if (!SERVER) throw new Error('PARLIX_FRONTEND_SERVER names the test server');
  const child = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`test server ended (${code})`)));
    lines.once('line', (line) => resolve(Number(line.replace('port ', ''))));
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: async () => {
      child.stdin.end();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    },
  };
}

export async function startBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: 30000,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// The server and the browser of one test file, started before its tests and stopped after them.
export function serverAndBrowser() {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer();
    shared.browser = await startBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.stop();
  });
  return shared;
}

// Runs in the page before anything else: the script message handler of the web view, answered
// from `config` (command name to result; a missing one is refused as the dispatcher refuses it).
function nativeSide(config) {
  const native = { posted: [], logs: [], config };
  window.__native = native;
  // What the shell sends the page on its own: events and per-call channel messages.
  native.emit = (event, payload) => window.__PARLIX__.__receive({ type: 'event', event, json: JSON.stringify(payload === undefined ? null : payload) });
  native.send = (id, index, value) => window.__PARLIX__.__receive({ type: 'channel', id, index, json: JSON.stringify(value) });
  native.channelOf = (command, key) => {
    const calls = native.posted.filter((m) => m.kind === 'invoke' && m.command === command);
    const value = calls.length ? calls[calls.length - 1].payload[key] : null;
    return typeof value === 'string' && value.startsWith('__CHANNEL__:') ? Number(value.slice(12)) : -1;
  };
  const answer = (callId, ok, value) =>
    setTimeout(() => window.__PARLIX__.__receive({ type: 'answer', callId, ok, json: JSON.stringify(value === undefined ? null : value) }), 1);
  window.webkit = {
    messageHandlers: {
      parlix: {
        postMessage(text) {
          const m = JSON.parse(text);
          native.posted.push(m);
          if (m.kind === 'invoke') {
            const handler = native.handlers && native.handlers[m.command];
            if (handler) {
              Promise.resolve()
                .then(() => handler(m.payload))
                .then((v) => answer(m.callId, true, v), (e) => answer(m.callId, false, e));
              return;
            }
            const refusal = native.config.failing[m.command];
            if (refusal !== undefined) answer(m.callId, false, refusal);
            else if (Object.prototype.hasOwnProperty.call(native.config.commands, m.command)) answer(m.callId, true, native.config.commands[m.command]);
            else answer(m.callId, false, `command \`${m.command}\` is not available yet`);
            return;
          }
          if (m.operation === 'log.log') native.logs.push(m.args);
          if (native.config.refused.includes(m.operation)) answer(m.callId, false, `${m.operation} not allowed on window ${native.config.label}`);
          else answer(m.callId, true, null);
        },
      },
    },
  };
}

export function labelOf(path) {
  if (path.startsWith('/settings')) return 'settings';
  if (path.startsWith('/update')) return 'update';
  return 'main';
}

export async function openPage(browser, origin, path, { commands = {}, failing = {}, refused = ['window.set_title'], viewport = { width: 880, height: 800 }, reducedMotion = 'no-preference' } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion });
  context.setDefaultTimeout(TIMEOUT);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  const label = labelOf(path);
  await page.addInitScript(nativeSide, { commands, failing, refused, label });
  await page.addInitScript({ content: `${readFileSync(BRIDGE, 'utf8')}(${JSON.stringify(label)});` });
  await page.goto(origin + path);
  return {
    page,
    problems,
    posted: () => page.evaluate(() => window.__native.posted),
    // Sets what a command answers from now on.
    answer: (command, value) => page.evaluate(([c, v]) => { window.__native.config.commands[c] = v; }, [command, value]),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__native.emit(e, p), [event, payload]),
    send: (id, index, value) => page.evaluate(([i, n, v]) => window.__native.send(i, n, v), [id, index, value]),
    channelOf: (command, key) => page.evaluate(([c, k]) => window.__native.channelOf(c, k), [command, key]),
    invoked: (command) => page.evaluate((c) => window.__native.posted.filter((m) => m.kind === 'invoke' && m.command === c).map((m) => m.payload), command),
    waitForInvoke: (command, count = 1) => page.waitForFunction(([c, n]) => window.__native.posted.filter((m) => m.kind === 'invoke' && m.command === c).length >= n, [command, count]),
    logs: () => page.evaluate(() => window.__native.logs),
    close: () => context.close(),
  };
}

export function snapshot(language, extra = {}) {
  return { settings: { uiLanguage: language, ...extra }, scenarios: null, appVersion: '1.55.0' };
}

// Policy violations reach the application log through the page script.
export async function violations(view) {
  return (await view.logs()).filter((l) => String(l.message).includes('securitypolicyviolation'));
}

// Answers the named shell operations with the values given from now on (the folder chooser's
// `dialog.open`, for example); every other operation is answered as before.
export async function answerOperations(view, answers) {
  await view.page.evaluate((given) => {
    const native = window.__native;
    native.operationAnswers = { ...(native.operationAnswers ?? {}), ...given };
    if (native.operationsWrapped) return;
    native.operationsWrapped = true;
    const target = window.webkit.messageHandlers.parlix;
    const original = target.postMessage.bind(target);
    target.postMessage = (text) => {
      const m = JSON.parse(text);
      if (m.kind === 'shell' && Object.prototype.hasOwnProperty.call(native.operationAnswers, m.operation)) {
        native.posted.push(m);
        const json = JSON.stringify(native.operationAnswers[m.operation]);
        setTimeout(() => window.__PARLIX__.__receive({ type: 'answer', callId: m.callId, ok: true, json }), 1);
        return;
      }
      original(text);
    };
  }, answers);
}

// What the settings window asks of the native side at start, answered as a healthy application
// answers it, with the window's settings in `language`; `more` adds or replaces commands.
export function settingsWindowCommands(language, settings = {}, more = {}) {
  return {
    get_configuration_snapshot: snapshot(language, { autoUpdateCheckEnabled: false, ...settings }),
    is_onboarding_done_cmd: true,
    take_settings_route: null,
    get_health_snapshot: { settingsRecovery: [] },
    save_configuration: { config: {}, hotkeyReport: { settingsHotkeyError: null, scenarioNavErrors: [], scenarioHotkeyErrors: [], hotkeyConflictErrors: [] } },
    close_settings: null,
    round_window_corners: null,
    ...more,
  };
}

// A computed CSS colour ("rgb(…)" or "rgba(…)") as numbers, with alpha 1 when it has none.
export function parseColour(css) {
  const m = /rgba?\(([^)]+)\)/.exec(css);
  if (!m) throw new Error(`not a colour: ${css}`);
  const [r, g, b, a = '1'] = m[1].split(/[\s,/]+/).filter(Boolean);
  return { r: Number(r), g: Number(g), b: Number(b), a: Number(a) };
}

const luminance = ({ r, g, b }) => {
  const lin = (c) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
};

// WCAG's contrast ratio of two opaque colours, 1 to 21.
export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}
