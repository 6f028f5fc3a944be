import type { i18n as I18n } from 'i18next';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { translations } from '../../../test/i18n';
import { checkLabel, contextChoices, contextHint, engineState, engineTone, forChosenModel, memoryBar, memoryLegend, memoryVerdict, missingEstimate, POLL_MS, readSnapshot, SnapshotPoller, signedGb, tokensLabel, type ChosenModel, type MemorySnapshot } from './memory';

// Keys with their parameters, so a table shows which text and values were chosen.
const t = (key: string, o?: Record<string, unknown>) => (o ? `${key.replace('settings.ai.local_engine.', '')}${JSON.stringify(o)}` : key.replace('settings.ai.local_engine.', ''));

const GB = 1024;
// The model the snapshots below are made for, installed and chosen.
const M: ChosenModel = { id: 'm', name: 'Model M', installed: true };
function snap(over: { engine?: Partial<NonNullable<MemorySnapshot['engine']>> | null; target?: Partial<NonNullable<MemorySnapshot['target']>> | null; usedMib?: number; gpuLimitMib?: number | null }): MemorySnapshot {
  return readSnapshot({
    system: { totalMib: 16 * GB, usedMib: over.usedMib ?? 8 * GB, gpuLimitMib: over.gpuLimitMib ?? null, pressure: 'normal' },
    engine: over.engine === null || over.engine === undefined ? null : { modelId: 'm', contextSize: 8192, totalMib: 2 * GB, weightsMib: 1.5 * GB, kvMib: 0.25 * GB, otherMib: 0.25 * GB, ...over.engine },
    target: over.target === null || over.target === undefined ? null : { modelId: 'm', contextSize: 8192, totalMib: 2 * GB, weightsMib: 1.5 * GB, kvMib: 0.25 * GB, overheadMib: 0.25 * GB, maxContext: 32768, verdict: 'fits', ...over.target },
    contextOptions: [
      { tokens: 4096, custom: false, totalMib: 1.8 * GB, verdict: 'fits' },
      { tokens: 8192, custom: false, totalMib: 2 * GB, verdict: 'fits' },
      { tokens: 32768, custom: false, totalMib: 4 * GB, verdict: 'tight' },
      { tokens: 131072, custom: false, totalMib: 20 * GB, verdict: 'doesNotFit' },
    ],
    program: { path: '/usr/local/bin/llama-server', source: 'llamaCpp' },
  })!;
}

describe('the estimate of the chosen model', () => {
  it.each<[string, string, boolean]>([
    ['the model the estimate is for', 'm', true],
    ['another model, chosen before the estimate followed', 'other', false],
    ['no model at all', '', false],
  ])('%s', (_name, chosen, kept) => {
    const shown = forChosenModel(snap({ target: {} }), chosen)!;
    expect(shown.target !== null).toBe(kept);
    expect(shown.contextOptions.every((o) => (o.totalMib !== null) === kept)).toBe(true);
  });
});

describe('context size', () => {
  it.each([
    [4096, '4K'],
    [8192, '8K'],
    [5000, '5000'],
  ])('%i tokens read %s', (tokens, label) => {
    expect(tokensLabel(tokens)).toBe(label);
  });

  it('labels each option with its size, a missing current value as custom, and what does not fit', () => {
    expect(contextChoices(snap({}), 12000, t).map((c) => c.label)).toEqual([
      'memory.option_suffix{"label":"4K","gb":"1.8"}',
      'memory.option_suffix{"label":"8K","gb":"2.0"}',
      'context_custom{"tokens":"12000"}',
      'memory.option_suffix{"label":"32K","gb":"4.0"}',
      'memory.option_does_not_fit{"label":"128K"}',
    ]);
    // Without a snapshot only the current value, not marked custom.
    expect(contextChoices(null, 8192, t)).toEqual([{ value: 8192, label: '8K' }]);
  });
});

describe('memory panel', () => {
  it.each([
    ['stopped, target fits', snap({ target: {} }), { others: 50, engine: 0, extra: 12.5, extraDanger: false, limitAt: null }],
    ['running, no change', snap({ engine: {}, target: {} }), { others: 37.5, engine: 12.5, extra: 0, extraDanger: false, limitAt: null }],
    ['restart to a larger context', snap({ engine: {}, target: { contextSize: 32768, totalMib: 4 * GB } }), { others: 37.5, engine: 12.5, extra: 12.5, extraDanger: false, limitAt: null }],
    ['restart to a smaller context', snap({ engine: {}, target: { contextSize: 4096, totalMib: 1 * GB } }), { others: 37.5, engine: 6.25, extra: 0, extraDanger: false, limitAt: null }],
    ['does not fit: the extra stops at the free memory', snap({ target: { totalMib: 20 * GB, verdict: 'doesNotFit' } }), { others: 50, engine: 0, extra: 50, extraDanger: true, limitAt: null }],
    ['a GPU limit, when reported, is marked', snap({ target: {}, gpuLimitMib: 12 * GB }), { others: 50, engine: 0, extra: 12.5, extraDanger: false, limitAt: 75 }],
  ])('%s', (_name, s, bar) => {
    expect(memoryBar(s)).toEqual(bar);
  });

  it.each([
    ['stopped', snap({ target: {} }), ['memory.legend.others memory.gb{"value":"8.0"}', 'memory.legend.needed memory.gb{"value":"+2.0"}', 'memory.legend.free memory.gb{"value":"6.0"}']],
    ['restart', snap({ engine: {}, target: { contextSize: 4096, totalMib: 1 * GB } }), ['memory.legend.others memory.gb{"value":"6.0"}', 'memory.legend.engine_now memory.gb{"value":"2.0"}', 'memory.legend.after_restart memory.gb{"value":"−1.0"}', 'memory.legend.free memory.gb{"value":"8.0"}']],
    ['short', snap({ target: { totalMib: 20 * GB, verdict: 'doesNotFit' } }), ['memory.legend.others memory.gb{"value":"8.0"}', 'memory.legend.needed memory.gb{"value":"+20.0"} (memory.legend.short_by{"gb":"4.0"})', 'memory.legend.free memory.gb{"value":"0.0"}']],
  ])('legend when %s', (_name, s, legend) => {
    expect(memoryLegend(s, t).map((i) => i.text)).toEqual(legend);
  });

  it.each([
    ['no target', snap({ engine: {} }), 'info', 'memory.unreadable{"model":"Model M"}'],
    ['does not fit, largest context known', snap({ target: { totalMib: 20 * GB, verdict: 'doesNotFit', maxContext: 32768 } }), 'danger', 'memory.verdict.does_not_fit{"need":"20.0","limit":"16.0"}'],
    ['tight', snap({ target: { verdict: 'tight', totalMib: 7 * GB } }), 'warning', 'memory.verdict.tight{"need":"7.0"}'],
    ['restart pending', snap({ engine: {}, target: { contextSize: 32768, totalMib: 4 * GB } }), 'info', 'memory.verdict.after_restart{"need":"4.0","delta":"+2.0"}'],
    ['running', snap({ engine: {}, target: {} }), 'ok', 'memory.verdict.running{"used":"2.0","spare":"14.0"}'],
    ['fits', snap({ target: {} }), 'ok', 'memory.verdict.fits{"need":"2.0","limit":"16.0"}'],
  ])('verdict when %s', (_name, s, tone, text) => {
    expect(memoryVerdict(s, t, M, 'm')).toMatchObject({ tone, text });
  });

  // Without an estimate the panel says why, and where on the card that is mended.
  it.each<[string, ChosenModel, string | null, string]>([
    ['no model chosen', { id: '', name: '', installed: null }, '', 'memory.unavailable'],
    ['the chosen model is not downloaded', { id: 'q', name: 'Qwen', installed: false }, 'q', 'memory.not_downloaded{"model":"Qwen"}'],
    ['the snapshot was made before the choice was saved', { id: 'q', name: 'Qwen', installed: true }, '', 'memory.estimating{"model":"Qwen"}'],
    ['the model lists are still loading', { id: 'q', name: 'q', installed: null }, 'q', 'memory.estimating{"model":"q"}'],
    ['the chosen model file cannot be read', { id: 'q', name: 'Qwen', installed: true }, 'q', 'memory.unreadable{"model":"Qwen"}'],
  ])('no estimate when %s', (_name, chosen, askedFor, text) => {
    expect(missingEstimate(chosen, askedFor, t)).toBe(text);
    expect(memoryVerdict(snap({}), t, chosen, askedFor)).toMatchObject({ tone: 'info', text });
  });

  it.each([
    [32768, 'memory.verdict.max_context{"count":32768,"gb":"4.0"}'],
    [null, 'memory.verdict.none_fits'],
  ])('a target that does not fit names the largest context %j', (maxContext, detail) => {
    expect(memoryVerdict(snap({ target: { verdict: 'doesNotFit', totalMib: 20 * GB, maxContext } }), t, M, 'm').detail).toBe(detail);
  });
});

describe('engine state and the check button', () => {
  it('with the engine at 8192 and the setting at 16384: old context, the difference, and "Restart engine"', () => {
    const s = snap({ engine: { contextSize: 8192 }, target: { contextSize: 16384, totalMib: 3 * GB } });
    expect(engineState(s, 300, t, M)).toEqual({ text: 'memory.status.old_context{"tokens":"8K"}', sub: 'applies_on_restart' });
    expect(contextHint(s, t)).toEqual({ text: 'memory.hint.changed{"delta":"+1.0"}', place: 'below' });
    expect(checkLabel(s)).toBe('restart');
  });
  it.each([
    ['running', snap({ engine: {}, target: {} }), 'ready{"model":"m"}', 'verify', 'tooltip'],
    ['stopped', snap({ target: {} }), 'memory.status.stopped', 'verify', 'tooltip'],
    ['another model chosen', snap({ engine: {}, target: { modelId: 'other' } }), 'memory.status.old_context{"tokens":"8K"}', 'restart', 'tooltip'],
  ])('%s', (_name, s, text, label, hintPlace) => {
    expect(engineState(s, 300, t, M)?.text).toBe(text);
    expect(checkLabel(s)).toBe(label);
    expect(contextHint(s, t)?.place).toBe(hintPlace === 'tooltip' && label === 'restart' ? 'below' : hintPlace);
  });
  // A stopped engine starts on the first request only with an installed model.
  it.each<[string, ChosenModel, string]>([
    ['an installed model', M, 'memory.status.stopped_sub'],
    ['no model', { id: '', name: '', installed: null }, 'memory.status.stopped_no_model'],
    ['a model not downloaded', { id: 'q', name: 'Qwen', installed: false }, 'memory.status.stopped_not_downloaded{"model":"Qwen"}'],
  ])('stopped with %s', (_name, chosen, sub) => {
    expect(engineState(snap({}), 300, t, chosen)).toEqual({ text: 'memory.status.stopped', sub });
  });

  // The head's dot is lit only while the engine runs.
  it.each<[string, string, MemorySnapshot | null, string]>([
    ['no model chosen', '', snap({ engine: {} }), 'warning'],
    ['no snapshot yet', 'm', null, 'idle'],
    ['stopped', 'm', snap({ target: {} }), 'idle'],
    ['running', 'm', snap({ engine: {}, target: {} }), 'ok'],
    ['no server program to start', 'm', { ...snap({ target: {} }), program: null }, 'warning'],
  ])('the dot when %s', (_name, model, s, tone) => {
    expect(engineTone(model, s)).toBe(tone);
  });

  it('a target that does not fit puts the machine memory under the select in danger', () => {
    expect(contextHint(snap({ target: { verdict: 'doesNotFit', totalMib: 20 * GB } }), t)).toEqual({ text: 'memory.hint.does_not_fit{"gb":"16.0"}', place: 'danger' });
  });
  it('signs differences', () => {
    expect([signedGb(1536), signedGb(-512), signedGb(0)]).toEqual(['+1.5', '−0.5', '+0.0']);
  });
});

describe('counted texts', () => {
  const languages: Record<string, I18n> = {};
  beforeAll(async () => {
    for (const language of ['en', 'ru']) languages[language] = await translations(language);
  });
  const plain = (text: string | null | undefined) => text?.replace(/[\u00a0\u202f]/g, ' ');

  // The largest context reaches its text as a number: each language picks its form and groups it.
  it.each<[string, number, string]>([
    ['ru', 1, 'На этом компьютере контекст — максимум 1 токен'],
    ['ru', 2, 'На этом компьютере контекст — максимум 2 токена'],
    ['ru', 5, 'На этом компьютере контекст — максимум 5 токенов'],
    ['ru', 21, 'На этом компьютере контекст — максимум 21 токен'],
    ['ru', 32768, 'На этом компьютере контекст — максимум 32 768 токенов'],
    ['en', 1, 'The largest context on this computer is 1 token'],
    ['en', 32768, 'The largest context on this computer is 32,768 tokens'],
  ])('%s: the largest context of %i tokens', (language, maxContext, text) => {
    const s = snap({ target: { verdict: 'doesNotFit', totalMib: 20 * GB, maxContext } });
    expect(plain(memoryVerdict(s, languages[language]!.t, M, 'm').detail)?.replace(/ \(≈ .*\)$/, '')).toBe(text);
  });
});

describe('snapshot polling', () => {
  function poller() {
    const timers: { run: () => void; ms: number }[] = [];
    const answers: ((v: unknown) => void)[] = [];
    const failures: ((e: unknown) => void)[] = [];
    const fetch = vi.fn(() => new Promise((resolve, reject) => { answers.push(resolve); failures.push(reject); }));
    const seen: unknown[] = [];
    const warned: unknown[] = [];
    const p = new SnapshotPoller(fetch, (v) => seen.push(v), (e) => warned.push(e), {
      set: (run, ms) => { const h = { run, ms }; timers.push(h); return h; },
      clear: (h) => { const i = timers.indexOf(h as never); if (i >= 0) timers.splice(i, 1); },
    });
    const settle = async (i: number, v: unknown) => { answers[i]!(v); await Promise.resolve(); await Promise.resolve(); };
    const fail = async (i: number) => { failures[i]!(new Error('x')); await Promise.resolve(); await Promise.resolve(); };
    const fire = () => timers.shift()!.run();
    return { p, fetch, timers, seen, warned, settle, fail, fire };
  }

  it('asks at once, then 2000 ms after each answer, and nothing once stopped', async () => {
    const h = poller();
    h.p.start();
    expect(h.fetch).toHaveBeenCalledTimes(1);
    expect(h.timers).toHaveLength(0);
    await h.settle(0, 'a');
    expect(h.seen).toEqual(['a']);
    expect(h.timers.map((x) => x.ms)).toEqual([POLL_MS]);
    h.fire();
    expect(h.fetch).toHaveBeenCalledTimes(2);
    h.p.stop();
    await h.settle(1, 'late');
    expect(h.seen).toEqual(['a']);
    expect(h.timers).toHaveLength(0);
  });

  it('a refresh asked for during a call ("config-changed") runs once after it, never two at a time', async () => {
    const h = poller();
    h.p.start();
    h.p.refresh();
    h.p.refresh();
    expect(h.fetch).toHaveBeenCalledTimes(1);
    await h.settle(0, 'a');
    expect(h.fetch).toHaveBeenCalledTimes(2);
    expect(h.timers).toHaveLength(0);
    await h.settle(1, 'b');
    expect(h.timers).toHaveLength(1);
    // A refresh between polls asks at once and replaces the waiting timer.
    h.p.refresh();
    expect(h.fetch).toHaveBeenCalledTimes(3);
    expect(h.timers).toHaveLength(0);
  });

  it('warns once per run of failures', async () => {
    const h = poller();
    h.p.start();
    await h.fail(0);
    h.fire();
    await h.fail(1);
    h.fire();
    await h.settle(2, 'ok');
    h.fire();
    await h.fail(3);
    expect(h.warned).toHaveLength(2);
  });
});
