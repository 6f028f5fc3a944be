// The audio tab's input, processing and dictionary sub-tabs in Chromium over the scripted
// native side: a whole microphone check from its frames to the recommendation and the clip's
// playback, typed processing values and dictionary entries reaching the save, and screenshots
// of the three sub-tabs in both languages.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { openPage, serverAndBrowser, settingsWindowCommands, violations } from './harness.mjs';

const SHOTS = process.env.PARLIX_SCREENSHOT_DIR ? join(process.env.PARLIX_SCREENSHOT_DIR, 'settings') : null;
const MODEL_PATH = '/home/user/.local/share/com.parlix/models/whisper-base';

const shared = serverAndBrowser();

// A second of a 440 Hz tone as a 16-bit mono 16 kHz WAV file, in Base64.
function toneWav() {
  const rate = 16000;
  const samples = rate;
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i += 1) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), i * 2);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(1, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 2, 28);
  header.writeUInt16LE(2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]).toString('base64');
}

const PREVIEW = {
  frames: 230,
  wav: toneWav(),
  metrics: {},
  input: { peakDbfs: -9.4, rmsDbfs: -24.2, clippedRatio: 0, stage: 'device' },
  platform: { agc: null, bypass: null, duckingLevel: 0 },
  sampleRate: 16000,
};

const CATALOG = [
  { id: 'whisper-base', name: 'Whisper Base', description: 'Multilingual', size_mb: 57, quantization: 'q5_1', languages: ['ru', 'en', 'de'], recommended: true, accuracy: 6, speed: 8, sha256: 'a'.repeat(64) },
];
const CAPABILITIES = {
  'whisper-base': { speech_language: 'supported', decode_speed: 'supported', term_hints: 'supported', digit_normalization: 'supported', long_audio_chunking: 'supported', speech_language_auto: 'supported', term_hints_greedy: 'unsupported' },
};

function commands(language, extra = {}, more = {}) {
  return settingsWindowCommands(language, {
    recordingHotkey: 'Ctrl+Space',
    sttModelPath: { kind: 'configured', path: MODEL_PATH },
    sttVadProfiles: { 'whisper-base': { threshold: 0.35, minSpeechMs: 250, minSilenceMs: 100, edgePaddingMs: 30 } },
    sttTermDictionaryEnabled: true,
    sttHotwordsBiasingEnabled: true,
    sttDecodeSpeed: 2,
    sttTermEntries: [
      { display: 'ClickHouse', heardForms: ['кликхаус', 'клик хаус'] },
      { display: 'Kafka', heardForms: ['кафка'] },
    ],
    ...extra,
  }, {
    discard_flow_recovery: null,
    get_stt_models_cmd: CATALOG,
    get_stt_downloaded_models_cmd: [{ id: 'whisper-base', path: MODEL_PATH, installedSha256: 'a'.repeat(64) }],
    get_stt_model_capabilities_cmd: CAPABILITIES,
    get_stt_status_cmd: { device: 'cpu' },
    get_active_downloads_cmd: [],
    get_stt_model_replacement_cmd: null,
    get_audio_devices_cmd: [
      { name: 'Built-in Audio Analog Stereo', isDefault: true, channels: 2 },
      { name: 'USB Headset Mono', isDefault: false, channels: 1 },
    ],
    start_mic_diagnostics_cmd: null,
    stop_mic_monitor_cmd: PREVIEW,
    enhance_mic_check_cmd: PREVIEW.wav,
    check_stt_term_coverage_cmd: { supported: true, forms: [{ form: 'кликхаус', inserted: true }, { form: 'клик хаус', inserted: false }, { form: 'ClickHouse', inserted: true }] },
    ...more,
  });
}

async function audioPage(language = 'en', extra = {}, more = {}) {
  const view = await openPage(shared.browser, shared.server.origin, '/settings', { commands: commands(language, extra, more) });
  await view.page.locator('[data-testid="settings-pane"][data-tab="general"]').waitFor();
  await view.page.locator('[data-testid="settings-tab-audio"]').click();
  await view.page.locator('[data-testid="audio-subtab-input"]').click();
  await view.page.locator('[data-testid="audio-input"]').waitFor();
  return view;
}

// A recorded check: 3 s of a quiet room, then speech at −24 dBFS with −12 dBFS peaks.
function checkFrames() {
  const frames = [];
  const add = (count, rms, peak) => {
    for (let i = 0; i < count; i += 1) frames.push({ rmsDbfs: rms, peakDbfs: peak, clippedRatio: 0, dcOffset: 0, spectrum: [], sampleRate: 16000, capturedMs: (frames.length + 1) * 50, stalled: false });
  };
  add(60, -62, -50);
  add(10, -61, -50);
  add(170, -24, -12);
  return frames;
}

// Sends frames over the check's channel a few at a time, as the application streams them.
async function stream(view, frames, from) {
  const id = await view.channelOf('start_mic_diagnostics_cmd', 'onFrame');
  assert.ok(id >= 0, 'the check passed a channel');
  await view.page.evaluate(
    async ([channel, list, start]) => {
      for (let i = 0; i < list.length; i += 1) {
        window.__native.send(channel, start + i, list[i]);
        if (i % 10 === 9) await new Promise((resolve) => setTimeout(resolve, 5));
      }
    },
    [id, frames, from],
  );
}

async function subTab(view, id) {
  await view.page.locator(`[data-testid="audio-subtab-${id}"]`).click();
}

async function shoot(view, name) {
  if (!SHOTS) return;
  mkdirSync(SHOTS, { recursive: true });
  await view.page.waitForTimeout(150);
  await view.page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

describe('audio input sub-tab', () => {
  it('runs a microphone check from its frames to the recommendation and plays the clip', async () => {
    const view = await audioPage('en', { speechEnhancement: 'on' });
    try {
      const check = view.page.locator('[data-testid="audio-input-mic-check"]');
      await view.page.locator('[data-testid="audio-input-mic-start"]').click();
      await view.waitForInvoke('start_mic_diagnostics_cmd');
      const frames = checkFrames();
      await stream(view, frames.slice(0, 120), 0);
      await view.page.waitForFunction(() => document.querySelector('[data-testid="audio-input-mic-check"]').dataset.state === 'speech');
      assert.ok(await view.page.locator('[data-testid="audio-input-device"] select').isDisabled());
      await shoot(view, 'audio-input-check-en');
      await stream(view, frames.slice(120), 120);
      await view.page.waitForFunction(() => document.querySelector('[data-testid="audio-input-mic-check"]').dataset.state === 'report');
      assert.equal(await check.getAttribute('data-recommendation'), 'ok');
      assert.equal(await view.page.locator('[data-testid="audio-input-mic-report-title"]').textContent(), 'Good for dictation');
      assert.equal(await view.page.locator('[data-testid="audio-input-mic-stage"]').textContent(), 'Input: peak -9.4 dBFS, clipped 0.0% (before processing).');
      assert.equal((await view.invoked('stop_mic_monitor_cmd')).length, 1);
      // The devices were listed once, not again while the check ran.
      assert.equal((await view.invoked('get_audio_devices_cmd')).length, 1);

      const play = view.page.locator('[data-testid="audio-input-mic-play-processed"]');
      await play.click();
      await view.page.waitForFunction(() => document.querySelector('[data-testid="audio-input-mic-play-processed"]').getAttribute('aria-pressed') === 'true');
      // The one-second clip ends by itself and the button comes back.
      await view.page.waitForFunction(() => document.querySelector('[data-testid="audio-input-mic-play-processed"]').getAttribute('aria-pressed') === 'false', null, { timeout: 8000 });
      assert.equal(await view.page.locator('[data-testid="audio-input-mic-play-failed"]').count(), 0);
      await view.page.locator('[data-testid="audio-input-mic-play-engine"]').click();
      await view.waitForInvoke('enhance_mic_check_cmd');
      await shoot(view, 'audio-input-report-en');
      assert.deepEqual(await violations(view), []);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('keeps a running check across sub-tabs and ends it when the audio tab is left', async () => {
    const view = await audioPage('en');
    try {
      await view.page.locator('[data-testid="audio-input-mic-start"]').click();
      await view.waitForInvoke('start_mic_diagnostics_cmd');
      await stream(view, checkFrames().slice(0, 20), 0);
      await subTab(view, 'processing');
      await subTab(view, 'input');
      assert.equal(await view.page.locator('[data-testid="audio-input-mic-check"]').getAttribute('data-state'), 'silence');
      assert.equal((await view.invoked('stop_mic_monitor_cmd')).length, 0);
      await view.page.locator('[data-testid="settings-tab-general"]').click();
      await view.waitForInvoke('stop_mic_monitor_cmd');
      await view.page.locator('[data-testid="settings-tab-audio"]').click();
      await subTab(view, 'input');
      assert.equal(await view.page.locator('[data-testid="audio-input-mic-check"]').getAttribute('data-state'), 'idle');
    } finally {
      await view.close();
    }
  });

  it('ends with no signal when the microphone sends nothing', async () => {
    const view = await audioPage('en');
    try {
      await view.page.locator('[data-testid="audio-input-mic-start"]').click();
      await view.page.waitForFunction(() => document.querySelector('[data-testid="audio-input-mic-check"]').dataset.error === 'no_signal', null, { timeout: 6000 });
      assert.equal((await view.invoked('stop_mic_monitor_cmd')).length, 1);
      await shoot(view, 'audio-input-no-signal-en');
    } finally {
      await view.close();
    }
  });
});

describe('audio processing and dictionary sub-tabs', () => {
  it('saves typed threads as typed and a typed detector threshold clamped', async () => {
    const view = await audioPage('en');
    try {
      await subTab(view, 'processing');
      await view.page.locator('[data-testid="audio-processing-threads"]').fill('40');
      await view.page.locator('[data-testid="audio-processing-vad-toggle"]').click();
      await view.page.locator('[data-testid="audio-processing-vad-threshold"]').fill('50.5');
      await view.waitForInvoke('save_configuration');
      const saves = await view.invoked('save_configuration');
      const { settings, dirtySettingsKeys } = saves[saves.length - 1].payload;
      assert.equal(settings.sttThreads, 40);
      assert.equal(settings.sttVadProfiles['whisper-base'].threshold, 0.95);
      assert.deepEqual([...dirtySettingsKeys].sort(), ['sttThreads', 'sttVadProfiles']);
      assert.deepEqual(view.problems, []);
    } finally {
      await view.close();
    }
  });

  it('draws its number fields without the engine\'s spin buttons, beside the page\'s own steps, in both modes', async () => {
    for (const appearance of ['dark', 'light']) {
      for (const language of ['en', 'ru']) {
        const view = await audioPage(language, { appearance });
        try {
          await subTab(view, 'processing');
          await view.page.locator('[data-testid="audio-processing-vad-toggle"]').click();
          await view.page.locator('[data-testid="audio-processing-vad-editor"]').waitFor();
          const fields = await view.page.locator('input[type="number"]').evaluateAll((inputs) =>
            inputs.map((input) => ({ appearance: getComputedStyle(input).appearance, steps: input.nextElementSibling?.classList.contains('kt-steps') ?? false })),
          );
          assert.ok(fields.length >= 5, JSON.stringify(fields));
          assert.deepEqual(fields.filter((f) => f.appearance !== 'textfield'), [], `${appearance} ${language}`);
          assert.ok(fields.every((f) => f.steps), JSON.stringify(fields));
          await shoot(view, `audio-processing-numbers-${language}-${appearance}`);
        } finally {
          await view.close();
        }
      }
    }
  });

  it('edits the dictionary with ";" and Enter and saves only complete entries', async () => {
    const view = await audioPage('en');
    try {
      await subTab(view, 'dictionary');
      await view.page.locator('[data-testid="audio-dictionary-add"]').click();
      await view.page.locator('[data-testid="audio-dictionary-display"]').fill('Nginx');
      const heard = view.page.locator('[data-testid="audio-dictionary-heard"]');
      await heard.pressSequentially('энджинкс;нджинкс');
      await heard.press('Enter');
      await heard.pressSequentially('кафка;');
      await view.page.locator('[data-testid="audio-dictionary-refusal"]').waitFor();
      await view.page.locator('[data-testid="audio-dictionary-done"]').click();
      await view.waitForInvoke('save_configuration');
      const saves = await view.invoked('save_configuration');
      assert.deepEqual(saves[saves.length - 1].payload.settings.sttTermEntries, [
        { display: 'ClickHouse', heardForms: ['кликхаус', 'клик хаус'] },
        { display: 'Kafka', heardForms: ['кафка'] },
        { display: 'Nginx', heardForms: ['энджинкс', 'нджинкс'] },
      ]);
      assert.ok((await view.invoked('check_stt_term_coverage_cmd')).length >= 1);
      assert.deepEqual(await violations(view), []);
    } finally {
      await view.close();
    }
  });

  it('takes screenshots of the three sub-tabs in both languages', { skip: SHOTS === null && 'PARLIX_SCREENSHOT_DIR is not set' }, async () => {
    for (const language of ['ru', 'en']) {
      const view = await audioPage(language, { speechEnhancement: 'auto', duckSystemAudioMode: 'duck' });
      try {
        await shoot(view, `audio-input-${language}`);
        await subTab(view, 'processing');
        await view.page.locator('[data-testid="audio-processing-vad-toggle"]').click();
        await shoot(view, `audio-processing-${language}`);
        await subTab(view, 'dictionary');
        await view.page.locator('[data-testid="audio-dictionary-chip-0"]').click();
        await view.page.waitForTimeout(900);
        await shoot(view, `audio-dictionary-${language}`);
        assert.deepEqual(await violations(view), []);
        assert.deepEqual(view.problems, []);
      } finally {
        await view.close();
      }
    }
  });
});
