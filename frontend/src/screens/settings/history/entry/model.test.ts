// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { comparable, defaultsRecognition, presets, readEntryAnswer, retryOverride, runProviderText, shownRecognition, startPreset } from './model';

const rec = (id: string, status = 'ok', text: string | null = `text of ${id}`) => ({ id, origin: id === 'r1' ? 'live' : 'history', status, text, rawText: text, lowConfidence: [], params: { modelId: 'm' } });
const run = (id: string, recognitionId: string, scenario: string, startedAtMs: number, extra: Record<string, unknown> = {}) => ({
  id,
  recognitionId,
  scenario: { id: scenario, title: scenario, pipeline: { processors: [{ providerId: 'local', model: 'qwen' }] } },
  status: 'previewed',
  result: `${scenario} of ${recognitionId}`,
  startedAtMs,
  origin: 'history',
  llm: [],
  ...extra,
});
const answer = (recognitions: unknown[], runs: unknown[] = [], extra: Record<string, unknown> = {}, ephemeral: string[] = []) =>
  readEntryAnswer({ entry: { id: 'e', stored: { text: true, audio: true }, recognitions, runs, ...extra }, ephemeral, jobs: [] });

describe('entry view rules', () => {
  it('offers recognitions, one scenario across recognitions and runs of one pair as presets', () => {
    const a = answer([rec('r1'), rec('r2'), rec('r3', 'failed', null)], [run('u1', 'r1', 'fix', 1), run('u2', 'r2', 'fix', 2), run('u3', 'r2', 'fix', 3), run('u4', 'r2', 'tone', 4, { status: 'failed' })]);
    const p = presets(a.entry);
    expect(p.recs.map((o) => o.id)).toEqual(['r1', 'r2']);
    expect(p.scen.get('fix')!.map((o) => o.runId)).toEqual(['u1', 'u3']);
    expect([...p.runs.keys()]).toEqual(['r2 fix']);
    expect(p.runs.get('r2 fix')!.map((o) => o.runId)).toEqual(['u2', 'u3']);
    expect(comparable(p)).toBe(true);
  });

  it.each<[string, string | null, { preset: string; group: string | null }]>([
    ['an open run with a second run of its pair starts with runs', 'u3', { preset: 'runs', group: 'r2 fix' }],
    ['an open run whose scenario ran on two recognitions starts with the scenario', 'u1', { preset: 'scen', group: 'fix' }],
    ['without an open run: recognitions', null, { preset: 'recs', group: null }],
  ])('%s', (_name, open, start) => {
    const a = answer([rec('r1'), rec('r2')], [run('u1', 'r1', 'fix', 1), run('u2', 'r2', 'fix', 2), run('u3', 'r2', 'fix', 3)]);
    expect(startPreset(presets(a.entry), a.entry.runs.find((r) => r.id === open) ?? null)).toEqual(start);
  });

  it('has nothing to compare with one usable recognition and no runs', () => {
    expect(comparable(presets(answer([rec('r1'), rec('r2', 'failed', null)]).entry))).toBe(false);
  });

  it('shows the open run\'s recognition, else the picked one, else the last text kept for the visit, else A', () => {
    const a = answer([rec('r1'), rec('r2')], [run('u1', 'r2', 'fix', 1)]);
    expect(shownRecognition(a, a.entry.runs[0]!, 'r1')!.id).toBe('r2');
    expect(shownRecognition(a, null, 'r2')!.id).toBe('r2');
    expect(shownRecognition(a, null, null)!.id).toBe('r1');
    const voiceOnly = answer([rec('r1', 'ok', null), rec('r2'), rec('r3')], [], { stored: { text: false, audio: true } }, ['r2']);
    expect(shownRecognition(voiceOnly, null, null)!.id).toBe('r2');
  });

  it('takes over the picked recognition, else the last usable one', () => {
    const e = answer([rec('r1'), rec('r2'), rec('r3', 'ok', '  ')]).entry;
    expect(defaultsRecognition(e, 'r1')!.id).toBe('r1');
    expect(defaultsRecognition(e, null)!.id).toBe('r2');
  });

  it('retries with the one provider and model every step used, and without an override for two', () => {
    const one = answer([rec('r1')], [run('u1', 'r1', 'fix', 1, { llm: [{ providerId: 'local', model: 'qwen' }, { providerId: 'local', model: 'qwen' }] })]).entry.runs[0]!;
    const two = answer([rec('r1')], [run('u1', 'r1', 'fix', 1, { llm: [{ providerId: 'local', model: 'qwen' }, { providerId: 'cloud', model: 'gpt' }] })]).entry.runs[0]!;
    expect(retryOverride(one)).toEqual({ providerId: 'local', model: 'qwen' });
    expect(retryOverride(two)).toBeNull();
    expect(runProviderText(two)).toBe('local · qwen, cloud · gpt');
    expect(runProviderText(two, { cloud: 'My cloud', other: 'Other' })).toBe('local · qwen, My cloud · gpt');
    expect(runProviderText(answer([rec('r1')], [run('u1', 'r1', 'fix', 1)]).entry.runs[0]!)).toBe('local · qwen');
  });
});
