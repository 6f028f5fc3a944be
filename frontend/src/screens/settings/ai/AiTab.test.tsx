import { act, fireEvent, screen } from '@testing-library/react';
import i18next from 'i18next';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { clearPickerCache } from '../../../ui/Picker';
import { settingsWindow } from '../../../test/settingsWindow';

const { native, advance, press, byTestId, emit, mount, savedPayloads } = settingsWindow();

const STORED = { id: 'p1', name: 'Stored', baseUrl: 'https://api.example.com/v1', apiKeySet: true, defaultModel: 'gpt-x', apiKind: 'openaiCompatible', auth: 'keySet', maxRetries: 2, timeoutSecs: 60 };
const LOCAL = { id: 'local-engine', name: 'Local engine', baseUrl: '', apiKeySet: false, defaultModel: '', apiKind: 'localEngine', auth: 'missing', maxRetries: 2, timeoutSecs: 60 };

async function openAi(settings: Record<string, unknown>, catalog: unknown[] = [], sso: Record<string, unknown> = { connected: false }) {
  native().commands.set('sso_status', () => sso);
  native().commands.set('get_llm_guard_default_cmd', () => ({ fewShot: true, outputCheck: 'block' }));
  native().commands.set('get_engine_memory_cmd', () => null);
  native().commands.set('get_llm_models_cmd', () => catalog);
  native().commands.set('get_llm_downloaded_models_cmd', () => []);
  native().commands.set('get_active_downloads_cmd', () => []);
  await mount({ settings });
  await press(byTestId('settings-tab-ai'));
}

const type = async (testId: string, value: string) => {
  await act(async () => {
    fireEvent.change(byTestId(testId), { target: { value } });
    await vi.advanceTimersByTimeAsync(1);
  });
};
const type_ = async (field: HTMLElement, value: string) => {
  await act(async () => {
    fireEvent.change(field, { target: { value } });
    await vi.advanceTimersByTimeAsync(1);
  });
};
const lastSaved = () => savedPayloads().at(-1)!.settings as { providers: Record<string, unknown>[]; llmGuardrails: Record<string, unknown> };
const status = () => byTestId('ai-check-status');

describe('AI tab', () => {
  // Model pages are cached per provider for the window's life; each case is a window of its own.
  beforeEach(clearPickerCache);

  it('without a model list it opens the manual row with the default model, and only "Verify model" saves', async () => {
    await openAi({ providers: [LOCAL, STORED], defaultProviderId: 'p1' });
    native().commands.set('verify_and_save_provider', () => ({ state: 'needsModelVerification' }));
    native().commands.set('verify_model_and_save', () => ({ state: 'modelVerified' }));
    await press(byTestId('ai-card-head-p1'));
    await type('ai-field-name', 'Renamed');
    await press(byTestId('ai-verify'));
    expect(status().dataset.status).toBe('error');
    expect(status().textContent).toContain('The model catalog is unavailable');
    expect((byTestId('ai-field-manualModel') as HTMLInputElement).value).toBe('gpt-x');
    await advance(2000);
    expect(savedPayloads().every((p) => !JSON.stringify(p.settings).includes('Renamed'))).toBe(true);
    await press(byTestId('ai-verify-model'));
    expect(native().invoked('verify_model_and_save').map((c) => (c.payload as { model: string }).model)).toEqual(['gpt-x']);
    expect(status().dataset.status).toBe('success');
    await advance(1500);
    expect(lastSaved().providers.find((p) => p.id === 'p1')).toMatchObject({ name: 'Renamed', defaultModel: 'gpt-x', apiKeySet: true });
    expect(screen.queryByTestId('ai-field-manualModel')).toBeNull();
  });

  it('a success for an older revision saves what was sent and keeps the newer edit unsaved', async () => {
    await openAi({ providers: [LOCAL, STORED], defaultProviderId: 'p1' });
    let release: (v: unknown) => void = () => {};
    native().commands.set('verify_and_save_provider', () => new Promise((resolve) => (release = resolve)));
    await press(byTestId('ai-card-head-p1'));
    await type('ai-field-name', 'Sent');
    await press(byTestId('ai-verify'));
    expect(status().dataset.status).toBe('pending');
    await type('ai-field-name', 'Typed later');
    await act(async () => {
      release({ state: 'modelsLoaded', models: { items: ['gpt-x'], nextCursor: null, complete: true } });
      await vi.advanceTimersByTimeAsync(1);
    });
    await advance(1500);
    expect(lastSaved().providers.find((p) => p.id === 'p1')).toMatchObject({ name: 'Sent', apiKeySet: true });
    expect(status().dataset.status).toBe('none');
    expect(status().textContent).toBe('Unsaved changes');
    expect((byTestId('ai-field-name') as HTMLInputElement).value).toBe('Typed later');
    expect(byTestId('ai-verify').textContent).toBe('Verify and save');
  });

  it('a time-out of 5 is stored as typed until the field is left, then 10', async () => {
    await openAi({ providers: [LOCAL, STORED] });
    await press(byTestId('ai-card-head-local-engine'));
    await type('ai-field-timeoutSecs', '5');
    await advance(1500);
    expect(lastSaved().providers.find((p) => p.id === 'local-engine')!.timeoutSecs).toBe(5);
    await act(async () => {
      fireEvent.blur(byTestId('ai-field-timeoutSecs'));
      await vi.advanceTimersByTimeAsync(1);
    });
    await advance(1500);
    expect(lastSaved().providers.find((p) => p.id === 'local-engine')!.timeoutSecs).toBe(10);
  });

  it('with no model chosen the local engine shows no estimate, even from a snapshot that still has one', async () => {
    await openAi({ providers: [LOCAL, STORED], llmContextSize: 8192 });
    const GB = 1024;
    native().commands.set('get_engine_memory_cmd', () => ({
      system: { totalMib: 16 * GB, usedMib: 7 * GB, gpuLimitMib: null, pressure: 'normal' },
      engine: null,
      target: { modelId: 'qwen-small', contextSize: 8192, totalMib: 3 * GB, weightsMib: 2.2 * GB, kvMib: 0.5 * GB, overheadMib: 0.3 * GB, maxContext: 32768, verdict: 'fits' },
      contextOptions: [
        { tokens: 8192, custom: false, totalMib: 3 * GB, verdict: 'fits' },
        { tokens: 131072, custom: false, totalMib: 22 * GB, verdict: 'doesNotFit' },
      ],
      program: null,
    }));
    await press(byTestId('ai-card-head-local-engine'));
    await advance(1);
    // The closed picker is a button: its text says what a click on it does.
    expect(byTestId('ai-engine-picker').textContent).toBe('No model selected — click to choose one');
    // The card's head has no list below it.
    expect(byTestId('ai-card-head-local-engine').textContent).toContain('No model selected');
    expect(byTestId('ai-card-head-local-engine').textContent).not.toContain('list below');
    const verdict = byTestId('ai-memory-verdict');
    expect(verdict.dataset.tone).toBe('info');
    expect(verdict.textContent).toBe('No estimate: no model is chosen — choose one at the top of the card');
    expect(byTestId('ai-memory-panel').textContent).not.toMatch(/Needed|3\.0 GB/);
    expect([...(byTestId('ai-engine-context') as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(['8K', '128K']);
    expect(byTestId('ai-engine-context').title).toBe('');
  });

  const GB = 1024;
  const QWEN = { id: 'qwen-small', name: 'Qwen Small', description: 'Fast', size_mb: 2100, sha256: 'a'.repeat(64), recommended: true, context_length: 32768, min_ram_gb: 8 };
  const INSTALLED_QWEN = { id: 'qwen-small', path: '/data/llm/qwen-small.gguf', installedSha256: 'a'.repeat(64), sizeBytes: 2100 * 1024 * 1024 };
  const memory = (over: Record<string, unknown> = {}) => ({
    system: { totalMib: 16 * GB, usedMib: 7 * GB, gpuLimitMib: null, pressure: 'normal' },
    engine: null,
    target: null,
    contextOptions: [{ tokens: 8192, custom: false, totalMib: null, verdict: null }],
    program: { path: '/usr/local/bin/llama-server', source: 'llamaCpp' },
    ...over,
  });
  const RUNNING = { modelId: 'qwen-small', contextSize: 8192, totalMib: 3 * GB, weightsMib: 2.2 * GB, kvMib: 0.5 * GB, otherMib: 0.3 * GB };
  const withModel = (model: string) => [{ ...LOCAL, defaultModel: model }, STORED];
  // The back end's check: the model of the stored settings, as the window last saved them.
  const checkStored = (stored: string) => () => {
    const saved = savedPayloads().at(-1)?.settings as { providers: { id: string; defaultModel: string }[] } | undefined;
    const model = saved ? (saved.providers.find((p) => p.id === 'local-engine')?.defaultModel ?? '') : stored;
    if (model === '') return Promise.reject(JSON.stringify({ code: 'engine.model_missing', fallback: 'No local engine model is selected' }));
    return model;
  };

  // The head's dot shows the engine as the snapshot finds it, with the card closed too.
  it.each<[string, string, Record<string, unknown>, string]>([
    ['no model chosen', '', memory({ engine: RUNNING }), 'warning'],
    ['a model chosen and the engine stopped', 'qwen-small', memory(), 'idle'],
    ['the engine running', 'qwen-small', memory({ engine: RUNNING }), 'ok'],
    ['no server program found', 'qwen-small', memory({ program: null }), 'warning'],
  ])('the local engine dot with %s', async (_, model, snapshot, tone) => {
    await openAi({ providers: withModel(model) }, [QWEN]);
    native().commands.set('get_engine_memory_cmd', () => snapshot);
    await advance(2000);
    const dot = byTestId('ai-card-head-local-engine').querySelector('.kt-dot') as HTMLElement;
    expect(dot.dataset.status).toBe(tone);
    expect(dot.className).toContain(`kt-dot-${tone}`);
  });

  it('the local engine dot goes out when the engine stops while the card is closed', async () => {
    await openAi({ providers: withModel('qwen-small') }, [QWEN]);
    native().commands.set('get_engine_memory_cmd', () => memory({ engine: RUNNING }));
    await advance(2000);
    const dot = () => (byTestId('ai-card-head-local-engine').querySelector('.kt-dot') as HTMLElement).dataset.status;
    expect(dot()).toBe('ok');
    native().commands.set('get_engine_memory_cmd', () => memory());
    await advance(2000);
    expect(dot()).toBe('idle');
  });

  // A missing model is told as the card can mend it, in both languages.
  it.each<[string, string, unknown[], string]>([
    ['en', '', [], 'No model is chosen yet: click the model button above, pick one, then check again.'],
    ['ru', '', [], 'Модель ещё не выбрана: нажмите на кнопку модели выше, выберите модель и проверьте снова.'],
    ['en', 'qwen-small', [], 'Qwen Small is not downloaded: click the model button above and download it, then check again.'],
    ['ru', 'qwen-small', [], 'Модель Qwen Small не скачана: нажмите на кнопку модели выше и скачайте её, затем проверьте снова.'],
  ])('%s: "Check engine" with the model "%s" missing says what to do on the card', async (language, model, installed, shown) => {
    await openAi({ providers: withModel(model), uiLanguage: language }, [QWEN]);
    await act(async () => {
      await i18next.changeLanguage(language);
    });
    native().commands.set('get_llm_downloaded_models_cmd', () => installed);
    native().commands.set('verify_local_engine_cmd', () => Promise.reject(JSON.stringify({ code: 'engine.model_missing', fallback: model ? `Model '${model}' is not installed` : 'No local engine model is selected' })));
    await press(byTestId('ai-card-head-local-engine'));
    await press(byTestId('ai-verify'));
    expect(status().dataset.status).toBe('error');
    expect(status().querySelector('.kt-ai-error-text')!.textContent).toBe(shown);
  });

  it('"Check engine" right after a model is chosen checks that model: the window saves it first', async () => {
    await openAi({ providers: withModel('') }, [QWEN]);
    native().commands.set('get_llm_downloaded_models_cmd', () => [INSTALLED_QWEN]);
    native().commands.set('verify_local_engine_cmd', checkStored(''));
    await press(byTestId('ai-card-head-local-engine'));
    await press(byTestId('ai-engine-picker'));
    await press(byTestId('ai-engine-model-qwen-small').querySelector('button')!);
    await press(byTestId('ai-verify'));
    expect(status().dataset.status).toBe('success');
    expect(status().textContent).toBe('Engine ready: qwen-small');
  });

  // With a model chosen the panel never says that none is.
  it.each<[string, string, unknown[], string]>([
    ['its file cannot be read as a model', 'qwen-small', [INSTALLED_QWEN], "No estimate: the file of Qwen Small can't be read as a model"],
    ['it is not downloaded', 'qwen-small', [], 'No estimate: Qwen Small is not downloaded yet — download it from the model list at the top of the card'],
  ])('the memory panel of a chosen model when %s', async (_, model, installed, verdict) => {
    await openAi({ providers: withModel(model) }, [QWEN]);
    native().commands.set('get_llm_downloaded_models_cmd', () => installed);
    native().commands.set('get_engine_memory_cmd', () => memory());
    await press(byTestId('ai-card-head-local-engine'));
    await advance(1);
    expect(byTestId('ai-memory-verdict').textContent).toBe(verdict);
  });

  it('a model just chosen is estimated once the window has saved it, and meanwhile the panel says so', async () => {
    await openAi({ providers: withModel('') }, [QWEN]);
    native().commands.set('get_llm_downloaded_models_cmd', () => [INSTALLED_QWEN]);
    // Until the window saves, the back end estimates the stored model: none.
    native().commands.set('get_engine_memory_cmd', () => memory());
    await press(byTestId('ai-card-head-local-engine'));
    await press(byTestId('ai-engine-picker'));
    await press(byTestId('ai-engine-model-qwen-small').querySelector('button')!);
    await advance(1);
    expect(byTestId('ai-memory-verdict').textContent).toBe('Estimating the memory Qwen Small needs…');
    await advance(1500);
    expect(lastSaved().providers.find((p) => p.id === 'local-engine')).toMatchObject({ defaultModel: 'qwen-small' });
    native().commands.set('get_engine_memory_cmd', () => memory({ target: { modelId: 'qwen-small', contextSize: 8192, totalMib: 3 * GB, weightsMib: 2.2 * GB, kvMib: 0.5 * GB, overheadMib: 0.3 * GB, maxContext: 32768, verdict: 'fits' } }));
    await emit('config-changed', { settings: { providers: withModel('qwen-small') }, scenarios: null, appVersion: '1.55.0' });
    expect(byTestId('ai-memory-verdict').firstElementChild!.textContent).toBe('Fits: the engine needs ≈ 3.0 GB of the 16.0 GB of memory');
  });

  // A catalog row's context length reaches its text as a number.
  it.each<[string, number, string]>([
    ['ru', 1, 'Контекст 1 токен'],
    ['ru', 2, 'Контекст 2 токена'],
    ['ru', 5, 'Контекст 5 токенов'],
    ['ru', 21, 'Контекст 21 токен'],
    ['ru', 32768, 'Контекст 32 768 токенов'],
    ['ru', 131072, 'Контекст 131 072 токена'],
    ['en', 32768, '32,768-token context'],
  ])('%s: a model with a context of %i tokens says %s', async (language, contextLength, said) => {
    await openAi({ providers: withModel(''), uiLanguage: language }, [{ ...QWEN, context_length: contextLength }]);
    await act(async () => {
      await i18next.changeLanguage(language);
    });
    await press(byTestId('ai-card-head-local-engine'));
    await press(byTestId('ai-engine-picker'));
    const second = byTestId('ai-engine-model-qwen-small').querySelector('.kt-ai-model-second')!.textContent!.replace(/[\u00a0\u202f]/g, ' ');
    expect(second.split(' · ')[0]).toBe(said);
  });

  it('an answer-guard profile set back to the default leaves llmGuardrails', async () => {
    await openAi({ providers: [LOCAL, STORED], llmGuardrails: { 'p1::gpt-x': { fewShot: false, outputCheck: 'warn' } } });
    await press(byTestId('ai-card-head-p1'));
    await advance(1);
    await press(screen.getByRole('button', { name: 'Keep my text' }));
    await advance(1500);
    expect(lastSaved().llmGuardrails).toEqual({ 'p1::gpt-x': { fewShot: false, outputCheck: 'block' } });
    await press(byTestId('ai-guard-few-shot'));
    await advance(1500);
    expect(lastSaved().llmGuardrails).toEqual({});
    expect(screen.queryByTestId('ai-guard-reset')).toBeNull();
  });

  it.each([
    ['its code', '{"code":"download.cancelled","fallback":"Download cancelled"}', null],
    ['a stop during the checksum', 'operation.cancelled: The operation was cancelled.', null],
    ['a failure', '{"code":"download.digest_mismatch","fallback":"x"}', 'The downloaded file does not match the published checksum — the model was not installed. Try downloading again.'],
  ])('a model download ended by %s shows and logs what it was', async (_, error, shown) => {
    await openAi({ providers: [LOCAL, STORED] }, [{ id: 'qwen-small', name: 'Qwen Small', description: 'Fast', size_mb: 2100, sha256: 'a'.repeat(64), recommended: true, context_length: 32768, min_ram_gb: 8 }]);
    native().commands.set('download_llm_model_cmd', () => new Promise(() => {}));
    await press(byTestId('ai-card-head-local-engine'));
    await advance(1);
    await press(byTestId('ai-engine-picker'));
    await press(byTestId('ai-engine-model-qwen-small').querySelector('button')!);
    expect(native().invoked('download_llm_model_cmd')).toHaveLength(1);
    await emit('download-completed', { kind: 'llm', modelId: 'qwen-small', success: false, error });
    expect(screen.queryByTestId('ai-engine-download-error')?.textContent ?? null).toBe(shown);
    expect(native().messages('warn').some((m) => m.startsWith('[llm] model download failed'))).toBe(shown !== null);
    expect(native().messages('info').includes('[llm] model download cancelled')).toBe(shown === null);
  });

  // Ids no case before verified: a verification's first page stays for the window's life.
  const API = { ...STORED, id: 'p3' };
  const OLLAMA = { ...STORED, id: 'p2', name: 'Ollama', baseUrl: 'http://127.0.0.1:11434/v1', apiKeySet: false, apiKind: 'ollamaLocal', auth: 'missing' };
  const CHATGPT = { ...STORED, id: 'chatgpt-1', name: 'ChatGPT', baseUrl: '', apiKeySet: false, auth: 'ssoPending', defaultModel: 'gpt-5', chatgpt: { accountId: 'acc', planType: 'pro', email: null } };
  const pickerOf = (id: string) => byTestId(`ai-card-body-${id}`).querySelector<HTMLButtonElement>('[data-testid=ai-model-picker] button[aria-haspopup=listbox]')!;

  it.each([
    ['an API provider', API],
    ['an Ollama provider', OLLAMA],
  ])('the model list of %s names its own texts, and entering a model by hand opens the verification row', async (_, provider) => {
    await openAi({ providers: [LOCAL, provider], defaultProviderId: provider.id });
    let page: (v: unknown) => void = () => {};
    native().commands.set('get_saved_provider_models', () => new Promise((resolve) => (page = resolve)));
    await press(byTestId(`ai-card-head-${provider.id}`));
    await press(pickerOf(provider.id));
    expect(screen.getByText('Loading models...')).toBeTruthy();
    expect(screen.getByPlaceholderText('Search models...')).toBeTruthy();
    await act(async () => {
      page({ items: ['gpt-x', 'gpt-y'], nextCursor: null, complete: true });
      await vi.advanceTimersByTimeAsync(1);
    });
    await type_(screen.getByPlaceholderText('Search models...'), 'nothing-like-it');
    expect(screen.getByText('No models found')).toBeTruthy();
    const before = savedPayloads().length;
    await press(screen.getByText('Enter manually'));
    expect((byTestId('ai-field-manualModel') as HTMLInputElement).value).toBe('gpt-x');
    await type('ai-field-manualModel', 'typed-model');
    await advance(2000);
    expect(savedPayloads().slice(before).some((p) => JSON.stringify(p.settings).includes('typed-model'))).toBe(false);
    expect(screen.queryAllByText('Enter manually')).toHaveLength(0);
  });

  it('a failed model page offers to continue loading', async () => {
    await openAi({ providers: [LOCAL, API], defaultProviderId: API.id });
    let fail = true;
    native().commands.set('get_saved_provider_models', () => (fail ? Promise.reject('Failed to connect to 127.0.0.1 port 1') : { items: ['gpt-x'], nextCursor: null, complete: true }));
    await press(byTestId(`ai-card-head-${API.id}`));
    await press(pickerOf(API.id));
    fail = false;
    await press(screen.getByText('Continue loading'));
    expect(document.querySelector('[role=option][data-key="gpt-x"]')).not.toBeNull();
  });

  // A provider whose server stopped: its Test fails, and so does its model list, with the
  // application's structured error (its fallback in the application's own language).
  const STOPPED = JSON.stringify({ code: 'llm.connection_failed', fallback: 'Не удалось подключиться к http://127.0.0.1:1/v1 — проверьте Base URL и сеть.' });
  it.each([
    ['en', 'Could not load: Could not connect to the LLM. Check the endpoint address and your network connection.'],
    ['ru', 'Не удалось загрузить: Не удалось подключиться к LLM. Проверьте адрес endpoint и подключение к сети.'],
  ])('a model list that failed after a failed test says why in the window language (%s)', async (language, expected) => {
    await i18next.changeLanguage(language);
    await openAi({ uiLanguage: language, providers: [LOCAL, { ...API, id: `p-stopped-${language}` }], defaultProviderId: `p-stopped-${language}` });
    const id = `p-stopped-${language}`;
    native().commands.set('verify_and_save_provider', () => ({ state: 'failed', error: { code: 'networkFailure', message: 'Could not reach 127.0.0.1.', field: 'baseUrl', detail: 'Failed to connect to 127.0.0.1 port 1 after 0 ms' } }));
    native().commands.set('get_saved_provider_models', () => Promise.reject(STOPPED));
    await press(byTestId(`ai-card-head-${id}`));
    await press(byTestId('ai-verify'));
    expect(status().dataset.status).toBe('error');
    await press(pickerOf(id));
    const failed = byTestId('picker-load-failed');
    expect(failed.textContent).toContain(expected);
    expect(failed.textContent).not.toContain('{');
  });

  it('a rejected verification shows the localised error, with no raw error under Details', async () => {
    await openAi({ providers: [LOCAL, STORED], defaultProviderId: 'p1' });
    native().commands.set('verify_and_save_provider', () => Promise.reject(JSON.stringify({ code: 'provider.insecure_transport', fallback: 'An API key goes over plain HTTP only to this computer or a private network' })));
    await press(byTestId('ai-card-head-p1'));
    await type('ai-field-name', 'Renamed');
    await press(byTestId('ai-verify'));
    expect(status().dataset.status).toBe('error');
    await press(screen.getByText('Details'));
    expect(status().textContent).toContain('Use HTTPS for this address.');
    expect(status().textContent).not.toContain('{');
  });

  it('a ChatGPT model entered by hand is its default model at once', async () => {
    await openAi({ providers: [LOCAL, CHATGPT], defaultProviderId: CHATGPT.id }, [], { connected: true, accountId: 'acc', planType: 'pro', defaultModel: 'gpt-5', email: null });
    native().commands.set('get_saved_provider_models', () => ({ items: ['gpt-5'], nextCursor: null, complete: true }));
    await press(byTestId(`ai-card-head-${CHATGPT.id}`));
    await press(pickerOf(CHATGPT.id));
    await press(screen.getByText('Enter manually'));
    expect(screen.queryByTestId('ai-field-manualModel')).toBeNull();
    await act(async () => {
      fireEvent.change(screen.getByRole('textbox', { name: 'Default Model' }), { target: { value: 'gpt-5-codex' } });
      await vi.advanceTimersByTimeAsync(1);
    });
    await advance(1500);
    expect(lastSaved().providers.find((p) => p.id === CHATGPT.id)).toMatchObject({ defaultModel: 'gpt-5-codex' });
  });

  it.each([
    ['a provider verified without a model says that one is still needed', { ...STORED, id: 'p4', defaultModel: '' }, 'ai-field-name', 'Renamed', { state: 'modelsLoaded', models: { items: ['gpt-x'], nextCursor: null, complete: true } }, 'success', 'Connected — pick a default model to save this provider', null],
    [
      'a stored key refused for a new address says why',
      { ...STORED, id: 'p5' },
      'ai-field-baseUrl',
      'https://other.example.com/v1',
      { state: 'failed', error: { code: 'keyRequired', message: 'Save a new API key before reusing it.', field: 'apiKey' } },
      'error',
      'A stored key is never sent to a new address: enter the API key for this one.',
      'Save a new API key before reusing it.',
    ],
    [
      'an unreachable provider names the cause under Details',
      { ...STORED, id: 'p6' },
      'ai-field-name',
      'Renamed',
      { state: 'failed', error: { code: 'networkFailure', message: 'Could not reach 127.0.0.1.', field: 'baseUrl', detail: 'Failed to connect to 127.0.0.1 port 1 after 0 ms' } },
      'error',
      null,
      'Failed to connect to 127.0.0.1 port 1 after 0 ms',
    ],
  ])('%s', async (_, provider, field, value, answer, tone, message, details) => {
    await openAi({ providers: [LOCAL, provider], defaultProviderId: provider.id });
    native().commands.set('verify_and_save_provider', () => answer);
    await press(byTestId(`ai-card-head-${provider.id}`));
    await type(field, value);
    await press(byTestId('ai-verify'));
    expect(status().dataset.status).toBe(tone);
    if (message !== null) expect(status().querySelector('.kt-ai-error-text')?.textContent ?? status().textContent).toBe(message);
    if (details !== null) {
      await press(screen.getByText('Details'));
      expect(byTestId('ai-check-details').textContent).toBe(details);
    }
  });

  it('a provider verified without a model is simply connected once a model is picked', async () => {
    const provider = { ...STORED, id: 'p7', defaultModel: '' };
    await openAi({ providers: [LOCAL, provider], defaultProviderId: provider.id });
    native().commands.set('verify_and_save_provider', () => ({ state: 'modelsLoaded', models: { items: ['gpt-x', 'gpt-y'], nextCursor: null, complete: true } }));
    native().commands.set('get_saved_provider_models', () => ({ items: ['gpt-x', 'gpt-y'], nextCursor: null, complete: true }));
    await press(byTestId(`ai-card-head-${provider.id}`));
    await type('ai-field-name', 'Renamed');
    await press(byTestId('ai-verify'));
    expect(status().textContent).toBe('Connected — pick a default model to save this provider');
    await press(pickerOf(provider.id));
    await press(screen.getByRole('option', { name: 'gpt-y' }));
    await advance(1500);
    expect(lastSaved().providers.find((p) => p.id === provider.id)).toMatchObject({ defaultModel: 'gpt-y' });
    expect(status().dataset.status).toBe('success');
    expect(status().textContent).toBe('Connected');
  });

  it.each(['en', 'ru'])('a provider added and verified asks calmly for its model: no save fails before one is picked (%s)', async (language) => {
    await i18next.changeLanguage(language);
    await openAi({ uiLanguage: language, providers: [LOCAL] });
    native().commands.set('verify_and_save_provider', () => ({ state: 'modelsLoaded', models: { items: ['gpt-x', 'gpt-y'], nextCursor: null, complete: true } }));
    await press(byTestId('ai-add-provider'));
    await press(byTestId('ai-preset-OpenRouter'));
    await type('ai-field-apiKey', 'sk-or-test');
    await press(byTestId('ai-verify'));
    expect(status().dataset.status).toBe('success');
    // The user looks for a model for a while, and changes another setting meanwhile.
    await advance(3000);
    const bar = () => byTestId('settings-status');
    expect(bar().dataset.status).not.toBe('failed');
    expect(screen.queryByTestId('settings-retry-save')).toBeNull();
    await press(byTestId('settings-tab-general'));
    await press(byTestId('general-snapEnabled'));
    await advance(3000);
    expect(bar().dataset.status).not.toBe('failed');
    expect(bar().textContent).not.toMatch(/Provider model must not be empty|Модель провайдера не может быть пустой/);
    await press(byTestId('settings-tab-ai'));
    const added = lastSaved().providers.find((p) => p.name === 'OpenRouter')!;
    await press(byTestId(`ai-card-head-${added.id as string}`));
    await press(pickerOf(added.id as string));
    await press(screen.getByRole('option', { name: 'gpt-y' }));
    await advance(1500);
    expect(lastSaved().providers.find((p) => p.id === added.id)).toMatchObject({ defaultModel: 'gpt-y' });
    expect(bar().dataset.status).not.toBe('failed');
  });

  it('the remove button names itself in a tooltip that goes with its card', async () => {
    await openAi({ providers: [LOCAL, STORED], defaultProviderId: 'p1' });
    native().commands.set('provider_delete_api_key', () => null);
    const remove = byTestId('ai-remove-p1');
    expect(remove.getAttribute('title')).toBeNull();
    await act(async () => {
      fireEvent.mouseEnter(remove.parentElement!);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.getByRole('tooltip').textContent).toBe('Remove provider');
    await press(remove);
    expect(screen.queryByTestId('ai-remove-p1')).toBeNull();
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});
