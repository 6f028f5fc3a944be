import { act, fireEvent, screen, within } from '@testing-library/react';
import i18next from 'i18next';
import { describe, expect, it, vi } from 'vitest';
import { settingsWindow } from '../../../test/settingsWindow';

const { native: nativeOf, advance, press, byTestId, emit, mount } = settingsWindow();

const PROVIDERS = [
  { id: 'gpt', name: 'ChatGPT', apiKind: 'openaiCompatible', auth: 'ssoPending', chatgpt: { accountId: 'a' }, defaultModel: 'gpt-5' },
  { id: 'local', name: 'Local', apiKind: 'openaiCompatible', baseUrl: 'http://127.0.0.1:1', auth: 'keySet', apiKeySet: true, defaultModel: 'm0' },
  { id: 'nokey', name: 'No key', apiKind: 'openaiCompatible', baseUrl: 'http://127.0.0.1:2', auth: 'missing', defaultModel: 'm1' },
];
const STEP = { id: 'mine-step-1', promptTemplate: 'Rewrite {{input}}', temperature: 0.45, providerId: 'local', model: 'm9' };
const MINE = { id: 'mine', title: 'Mine', kind: 'selection', order: 0, preset: false, pipeline: { processors: [STEP], output: 'insert' } };

async function openTab(extra: Record<string, unknown> = {}, scenarios: unknown = [MINE]) {
  nativeOf().commands.set('detect_hotkey_conflicts_cmd', () => []);
  nativeOf().commands.set('get_reasoning_levels', () => ['low', 'high']);
  nativeOf().commands.set('retry_llm_reasoning_cmd', () => null);
  nativeOf().commands.set('get_saved_provider_models', () => ({ items: ['m9', 'm10'], nextCursor: null, complete: true }));
  await mount({ settings: { providers: PROVIDERS, defaultProviderId: 'local', ...extra }, scenarios });
  await press(byTestId('settings-tab-scenarios'));
  await advance(1);
}

const openMine = async () => {
  await press(screen.getByRole('tab', { name: /Selected text/ }));
  await press(byTestId('scenario-card-mine'));
};

const savedScenarios = () =>
  nativeOf()
    .invoked('save_configuration')
    .map((p) => (p.payload as { payload: { scenarios: { id: string; title: string; pipeline: { processors: { id: string; promptTemplate: string }[] } }[]; scenariosDirty: boolean } }).payload);

describe('scenarios tab', () => {
  it('creates a scenario from a template, opens its editor and saves it', async () => {
    await openTab({}, null);
    vi.setSystemTime(1700000000123);
    await press(byTestId('scenarios-new'));
    await press(screen.getByRole('tab', { name: /Selected text/ }));
    await press(byTestId('scenarios-template-translate-en'));
    expect(byTestId('scenarios-chooser').textContent).toContain('Translate selected text to English');
    await press(byTestId('scenarios-create'));
    const id = byTestId('scenario-editor').dataset.scenarioId!;
    expect(id).toMatch(/^custom-17000000001\d\d$/);
    expect((byTestId('editor-title') as HTMLInputElement).value).toBe('Translate to English');
    expect(byTestId(`block-${id}-step-1`)).toBeTruthy();
    await advance(1500);
    const [saved] = savedScenarios();
    expect(saved!.scenariosDirty).toBe(true);
    const created = saved!.scenarios.find((s) => s.id === id)!;
    expect(created.pipeline.processors.map((s) => s.id)).toEqual([`${id}-step-1`]);
  });

  it('adds a voice instruction from the menu, deletes the step and restores it', async () => {
    await openTab();
    await openMine();
    await press(byTestId('insert-1-button'));
    await press(byTestId('insert-1-voice-instruction'));
    expect([...byTestId('editor-blocks').querySelectorAll('[data-block-kind]')].map((b) => b.getAttribute('data-block-kind'))).toEqual(['source', 'voice-instruction', 'step', 'output']);
    // No second voice instruction anywhere, and no step before the instruction.
    expect(screen.queryByTestId('insert-1-button')).toBeNull();
    await press(byTestId('block-delete-mine-step-1'));
    expect(byTestId('editor-undo').textContent).toContain('Block deleted');
    expect(screen.queryByTestId('block-mine-step-1')).toBeNull();
    await press(byTestId('editor-restore'));
    expect(byTestId('block-mine-step-1')).toBeTruthy();
    expect(screen.queryByTestId('editor-undo')).toBeNull();
  });

  it.each([
    [0, 'no length limit', '', 'No limit'],
    [512, 'up to 512 tokens', '512', 'No limit'],
  ])('a step with the answer limit %i says %s', async (maxTokens, said, field, placeholder) => {
    await openTab({}, [{ ...MINE, pipeline: { ...MINE.pipeline, processors: [{ ...STEP, maxTokens }] } }]);
    await openMine();
    expect(document.body.textContent).toContain(said);
    expect(document.body.textContent).not.toContain('up to 0 tokens');
    await press(screen.getByRole('button', { name: /Model settings/ }));
    const limit = screen.getByRole('spinbutton', { name: 'Answer length limit' }) as HTMLInputElement;
    expect([limit.value, limit.placeholder]).toEqual([field, placeholder]);
  });

  // The limit reaches the texts as a number: each language picks its form and groups the digits.
  it.each<[string, number, string]>([
    ['ru', 1, 'до 1 токена'],
    ['ru', 2, 'до 2 токенов'],
    ['ru', 5, 'до 5 токенов'],
    ['ru', 21, 'до 21 токена'],
    ['ru', 2048, 'до 2 048 токенов'],
    ['en', 1, 'up to 1 token'],
    ['en', 21, 'up to 21 tokens'],
    ['en', 2048, 'up to 2,048 tokens'],
  ])('%s: a step limited to %i tokens says %s in its header and its model settings', async (language, maxTokens, said) => {
    await openTab({}, [{ ...MINE, pipeline: { ...MINE.pipeline, processors: [{ ...STEP, maxTokens }] } }]);
    await act(async () => {
      await i18next.changeLanguage(language);
    });
    await press(screen.getByRole('tab', { name: language === 'ru' ? /Выделенный текст/ : /Selected text/ }));
    await press(byTestId('scenario-card-mine'));
    const text = (document.body.textContent ?? '').replace(/[\u00a0\u202f]/g, ' ');
    expect(text.match(new RegExp(`· ${said}(?![\\p{L}\\p{N}]| \\p{N})`, 'gu'))).toHaveLength(2);
  });

  it.each([
    ['its own model', 'm9', 'Model: m9'],
    ["its provider's default model", '', 'Model: qwen3'],
  ])('a step header names %s', async (_, model, said) => {
    await openTab({ providers: PROVIDERS.map((p) => (p.id === 'local' ? { ...p, defaultModel: 'qwen3' } : p)) }, [{ ...MINE, pipeline: { ...MINE.pipeline, processors: [{ ...STEP, model }] } }]);
    await openMine();
    expect(document.body.textContent).toContain(said);
    expect(document.body.textContent).not.toContain('Model: Default');
  });

  it('shows a custom style with a decimal comma and disables what a ChatGPT provider does not take', async () => {
    await openTab();
    await openMine();
    await press(screen.getByRole('button', { name: /Model settings/ }));
    const style = byTestId('step-style-mine-step-1');
    expect(within(style).getByRole('button', { name: 'Custom value (0,45)' }).getAttribute('aria-pressed')).toBe('true');
    expect((style as HTMLFieldSetElement).disabled).toBe(false);
    expect((byTestId('step-keepalive-mine-step-1') as HTMLFieldSetElement).disabled).toBe(true);
    await act(async () => {
      fireEvent.change(screen.getByRole('combobox', { name: 'Provider' }), { target: { value: 'gpt' } });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect((byTestId('step-style-mine-step-1') as HTMLFieldSetElement).disabled).toBe(true);
    expect((byTestId('step-tokens-mine-step-1') as HTMLFieldSetElement).disabled).toBe(true);
    expect(byTestId('step-style-mine-step-1').textContent).toContain('This provider does not accept such a value');
    expect(nativeOf().invoked('get_reasoning_levels').map((p) => p.payload)).toContainEqual({ providerId: 'gpt', model: 'm9' });
  });

  it('keeps the reasoning-refusal notice current by its event and resets it on request', async () => {
    await openTab({ llmReasoningRefusals: { 'local::m9': 1700 } });
    await openMine();
    await press(screen.getByRole('button', { name: /Model settings/ }));
    expect(byTestId('step-refused-mine-step-1')).toBeTruthy();
    await press(screen.getByRole('button', { name: 'Check again' }));
    expect(nativeOf().invoked('retry_llm_reasoning_cmd').map((p) => p.payload)).toEqual([{ providerId: 'local', model: 'm9' }]);
    await emit('llm-reasoning-refusal-changed', { providerId: 'local', model: 'm9', at: null });
    expect(screen.queryByTestId('step-refused-mine-step-1')).toBeNull();
    await emit('llm-reasoning-refusal-changed', { providerId: 'local', model: 'm9', at: 1800 });
    expect(byTestId('step-refused-mine-step-1')).toBeTruthy();
    await advance(1600);
    expect(savedScenarios()).toHaveLength(0);
  });

  it('offers the provider set-up where the step has no usable provider', async () => {
    await openTab();
    await openMine();
    expect(screen.queryByTestId('step-unconfigured-mine-step-1')).toBeNull();
    await press(screen.getByRole('button', { name: /Model settings/ }));
    await act(async () => {
      fireEvent.change(screen.getByRole('combobox', { name: 'Provider' }), { target: { value: 'nokey' } });
      await vi.advanceTimersByTimeAsync(1);
    });
    await press(within(byTestId('step-unconfigured-mine-step-1')).getByRole('button'));
    expect(byTestId('settings-pane').dataset.tab).toBe('ai');
  });

  it('deletes a scenario and restores it; a system scenario has no delete and no insertion points', async () => {
    await openTab({}, null);
    expect(screen.queryByTestId('scenario-delete-voice-assistant')).toBeNull();
    await press(byTestId('scenario-delete-dictation-cleanup'));
    expect(byTestId('scenarios-deleted').textContent).toContain('Clean up the transcript');
    expect(screen.queryByTestId('scenario-card-dictation-cleanup')).toBeNull();
    await press(byTestId('scenarios-restore'));
    expect(byTestId('scenario-card-dictation-cleanup')).toBeTruthy();
    expect((byTestId('scenario-up-voice-assistant') as HTMLButtonElement).disabled).toBe(true);
    await press(byTestId('scenario-card-voice-assistant'));
    expect(byTestId('editor-locked')).toBeTruthy();
    expect(byTestId('editor-blocks').querySelector('.kt-insert-point')).toBeNull();
  });
});
