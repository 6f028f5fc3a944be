import { fireEvent, screen, within } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setSttModelCache } from '../../../shell/prewarm';
import { settingsWindow } from '../../../test/settingsWindow';
import { checkRun } from './input/checkRun';
import { previewPlacement } from './model/SpeechModelPicker';

const { native, advance, press, byTestId, emit, mount, savedPayloads } = settingsWindow();

const CATALOG = [
  { id: 'alpha', name: 'Alpha', size_mb: 300, quantization: 'q5', languages: ['en'] },
  { id: 'beta', name: 'Beta', size_mb: 2048, quantization: 'q8', languages: ['ru'], recommended: true },
];

interface Pending {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

let downloads: Map<string, Pending>;
let installed: { id: string; path: string; installedSha256: string | null }[];

function script({ catalog = CATALOG as unknown[], active = [] as unknown[], capabilities = {} as unknown } = {}) {
  downloads = new Map();
  installed = [];
  const n = native();
  n.commands.set('get_stt_models_cmd', () => catalog);
  n.commands.set('get_stt_downloaded_models_cmd', () => installed);
  n.commands.set('get_stt_model_capabilities_cmd', () => capabilities);
  n.commands.set('get_active_downloads_cmd', () => active);
  n.commands.set('get_stt_status_cmd', () => ({ device: 'cpu' }));
  n.commands.set('get_stt_model_replacement_cmd', () => null);
  n.commands.set('cancel_stt_download_cmd', () => null);
  n.commands.set('download_stt_model_cmd', (args) => new Promise((resolve, reject) => downloads.set((args as { modelId: string }).modelId, { resolve, reject })));
}

const openAudio = (settings: Record<string, unknown> = {}) => mount({ settings, route: { requestId: 1, target: { kind: 'sttModel' }, recoverySessionId: null } });
const openPicker = () => press(byTestId('model-picker-button'));
const row = (id: string) => screen.getByTestId(`model-row-${id}`);
const chipOf = (id: string) => within(row(id)).getByTestId('model-chip').textContent;
const progress = (model_id: string, value: number, kind = 'stt') => emit('download-progress', { kind, model_id, bytes_downloaded: value, total_bytes: 100, progress: value, phase: 'downloading' });

beforeEach(() => {
  setSttModelCache(null);
  script();
});

describe('audio tab frame', () => {
  it('opens on the routed sub-tab with the four sub-tabs in order, and the engine line says CPU', async () => {
    await openAudio();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Model', 'Input', 'Processing', 'Dictionary']);
    expect(byTestId('audio-tab').dataset.subtab).toBe('model');
    expect(byTestId('audio-engine-line').textContent).toBe('CrispASR · CPU runtime');
    await press(screen.getByRole('tab', { name: 'Processing' }));
    expect(byTestId('audio-subtab-pane').dataset.subtab).toBe('processing');
  });
});

describe('leaving the tab', () => {
  it('tells the sub-tabs only when the tab itself goes, not on a switch between them', async () => {
    script();
    const leave = vi.spyOn(checkRun, 'leave');
    await openAudio();
    await press(byTestId('audio-subtab-input'));
    await press(byTestId('audio-subtab-processing'));
    await press(byTestId('audio-subtab-model'));
    expect(leave).not.toHaveBeenCalled();
    await press(byTestId('settings-tab-general'));
    expect(leave).toHaveBeenCalledTimes(1);
  });
});

describe('downloads', () => {
  it('tracks one download: progress of other models is ignored, the late completion of the cancelled one too, and the returned path is activated', async () => {
    await openAudio({ sttCustomModelPaths: ['/m/mine'] });
    await openPicker();
    // A change waiting for the autosave: the activation saves it first.
    await press(screen.getByTestId('model-forget-custom-mine'));
    await press(row('alpha'));
    expect(native().invoked('download_stt_model_cmd').map((p) => p.payload)).toEqual([{ modelId: 'alpha' }]);
    await openPicker();
    expect(chipOf('alpha')).toContain('Getting status…');
    await progress('beta', 70);
    await progress('alpha', 40.4);
    await progress('beta', 90, 'llm');
    expect(chipOf('alpha')).toContain('40% · q5 · 300 MiB');
    expect(chipOf('beta')).toContain('↓ q8 · 2.0 GiB');

    // A second download cancels the first before it starts.
    await press(row('beta'));
    expect(native().invoked('cancel_stt_download_cmd').map((p) => p.payload)).toEqual([{ modelId: 'alpha' }]);
    expect(native().invoked('download_stt_model_cmd').map((p) => p.payload)).toEqual([{ modelId: 'alpha' }, { modelId: 'beta' }]);
    await emit('download-completed', { kind: 'stt', modelId: 'alpha', success: false, error: '{"code":"download.cancelled","params":{},"fallback":"Download cancelled"}' });
    downloads.get('alpha')!.reject('Download Cancelled by user');
    await advance(1);
    await openPicker();
    expect(chipOf('beta')).toContain('Getting status…');
    await openPicker();
    await progress('beta', 55);
    await openPicker();
    expect(chipOf('beta')).toContain('55%');
    expect(screen.queryByTestId('model-download-error')).toBeNull();

    installed = [{ id: 'beta', path: '/home/u/.local/share/parlix/models/stt/beta', installedSha256: null }];
    downloads.get('beta')!.resolve('/home/u/.local/share/parlix/models/stt/beta');
    await advance(1);
    const saved = savedPayloads();
    expect(saved.map((p) => p.dirtySettingsKeys)).toEqual([['sttCustomModelPaths'], ['sttModelPath']]);
    expect(saved[1]!.settings.sttModelPath).toEqual({ kind: 'configured', path: '/home/u/.local/share/parlix/models/stt/beta' });
    expect(saved[1]!.settings.sttCustomModelPaths).toEqual([]);
    expect((saved[1] as unknown as { scenariosDirty: boolean }).scenariosDirty).toBe(false);
  });

  it('activates the path the download answered even while the lists do not show the model yet', async () => {
    await openAudio();
    await openPicker();
    await press(row('alpha'));
    downloads.get('alpha')!.resolve('/home/u/.local/share/parlix/models/stt/alpha');
    await advance(1);
    expect(savedPayloads().map((p) => p.settings.sttModelPath)).toEqual([{ kind: 'configured', path: '/home/u/.local/share/parlix/models/stt/alpha' }]);
  });

  it('shows a failed download, but never a cancelled one', async () => {
    await openAudio();
    await openPicker();
    await press(row('alpha'));
    downloads.get('alpha')!.reject('disk full');
    await advance(1);
    expect(byTestId('model-download-error').textContent).toBe('disk full');
    expect(native().messages('error')).toContain('Download failed: disk full');
    await openPicker();
    await press(row('alpha'));
    expect(screen.queryByTestId('model-download-error')).toBeNull();
    await emit('download-completed', { kind: 'stt', modelId: 'alpha', success: false, error: 'CANCELLED' });
    expect(screen.queryByTestId('model-download-error')).toBeNull();
  });

  it('stops the tracked download; the completion event ends it', async () => {
    await openAudio();
    await openPicker();
    await press(row('alpha'));
    await openPicker();
    await press(screen.getByTestId('model-stop-alpha'));
    expect(native().invoked('cancel_stt_download_cmd').map((p) => p.payload)).toEqual([{ modelId: 'alpha' }]);
    expect((screen.getByTestId('model-stop-alpha') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId('model-stop-alpha').textContent).toBe('Stopping…');
    await emit('download-completed', { kind: 'stt', modelId: 'alpha', success: false, error: 'download cancelled' });
    expect(screen.queryByTestId('model-stop-alpha')).toBeNull();
  });

  it('adopts a running download from the snapshot, preferring the selected model', async () => {
    script({
      active: [
        { modelId: 'llm-x', kind: 'llm', progress: null },
        { modelId: 'alpha', kind: 'stt', progress: { model_id: 'alpha', bytes_downloaded: 1, total_bytes: 4, progress: 25, phase: 'downloading' } },
        { modelId: 'beta', kind: 'stt', progress: { model_id: 'beta', bytes_downloaded: 3, total_bytes: 4, progress: 75, phase: 'verifying' } },
      ],
    });
    await openAudio();
    // Beta is recommended, so it is the first catalog entry and the selected one.
    expect(byTestId('model-picker-button').dataset.row).toBe('beta');
    expect(byTestId('model-picker-button').textContent).toContain('Verifying 75%');
  });
});

describe('activation and the switch note', () => {
  it('activates an installed model and names what the new one lacks until 8 s pass', async () => {
    installed = [
      { id: 'alpha', path: '/d/alpha', installedSha256: null },
      { id: 'beta', path: '/d/beta', installedSha256: null },
    ];
    script({ capabilities: { beta: { speech_language: 'unsupported', decode_speed: 'supported' } } });
    installed = [
      { id: 'alpha', path: '/d/alpha', installedSha256: null },
      { id: 'beta', path: '/d/beta', installedSha256: null },
    ];
    await openAudio({ sttModelPath: { kind: 'configured', path: '/d/alpha' }, sttLanguage: 'ru', sttDecodeSpeed: 2 });
    await openPicker();
    await press(row('beta'));
    expect(savedPayloads().at(-1)!.settings.sttModelPath).toEqual({ kind: 'configured', path: '/d/beta' });
    expect(screen.queryByTestId('model-switch-note')).toBeNull();
    await emit('config-changed', { settings: { uiLanguage: 'en', sttModelPath: { kind: 'configured', path: '/d/beta' }, sttLanguage: 'ru', sttDecodeSpeed: 2 }, scenarios: null, appVersion: null });
    expect(byTestId('model-switch-note').textContent).toContain('Switched to Beta. It does not support: Speech language');
    expect(byTestId('model-switch-undo').textContent).toBe('Switch back to Alpha');
    await advance(7990);
    expect(screen.queryByTestId('model-switch-note')).not.toBeNull();
    await advance(20);
    expect(screen.queryByTestId('model-switch-note')).toBeNull();
  });

  it('stops without a word when the flush save before it fails', async () => {
    installed = [{ id: 'alpha', path: '/d/alpha', installedSha256: null }];
    await mount({
      settings: { sttCustomModelPaths: ['/m/mine'] },
      route: { requestId: 1, target: { kind: 'sttModel' }, recoverySessionId: null },
      save: () => {
        throw 'disk full';
      },
    });
    await openPicker();
    await press(screen.getByTestId('model-forget-custom-mine'));
    await press(row('alpha'));
    await advance(1);
    expect(savedPayloads().every((p) => !p.dirtySettingsKeys.includes('sttModelPath'))).toBe(true);
    expect(savedPayloads().length).toBeGreaterThan(0);
    expect(screen.queryByTestId('model-activation-error')).toBeNull();
  });

  it('shows a failed activation and keeps the model', async () => {
    installed = [{ id: 'alpha', path: '/d/alpha', installedSha256: null }];
    await mount({
      route: { requestId: 1, target: { kind: 'sttModel' }, recoverySessionId: null },
      save: () => {
        throw 'Model file is unreadable';
      },
    });
    await openPicker();
    await press(row('alpha'));
    expect(byTestId('model-activation-error').textContent).toBe('Failed to activate: Model file is unreadable');
  });
});

describe('outdated models and updates', () => {
  it('offers the replacement of an outdated model, downloads it and activates it', async () => {
    installed = [{ id: 'alpha', path: '/d/alpha', installedSha256: null }];
    native().commands.set('get_stt_model_replacement_cmd', (args) => ((args as { modelPath: string }).modelPath === '/d/alpha' ? 'beta' : null));
    await openAudio({ sttModelPath: { kind: 'configured', path: '/d/alpha' } });
    expect(byTestId('model-outdated').textContent).toContain('Download the new version — Beta.');
    await press(byTestId('model-outdated-action'));
    expect(native().invoked('download_stt_model_cmd').map((p) => p.payload)).toEqual([{ modelId: 'beta' }]);
    // Hidden while the download runs.
    expect(screen.queryByTestId('model-outdated')).toBeNull();
    downloads.get('beta')!.resolve('/d/beta');
    await advance(1);
    expect(savedPayloads().map((p) => p.settings.sttModelPath)).toEqual([{ kind: 'configured', path: '/d/beta' }]);
  });

  it('updates an installed model whose catalog artifact changed', async () => {
    script({ catalog: [{ ...CATALOG[0], sha256: 'a'.repeat(64) }] });
    installed = [{ id: 'alpha', path: '/d/alpha', installedSha256: 'b'.repeat(64) }];
    await openAudio({ sttModelPath: { kind: 'configured', path: '/d/alpha' } });
    await openPicker();
    expect(within(row('alpha')).getByTestId('model-chip').dataset.status).toBe('using');
    await press(screen.getByTestId('model-update-alpha'));
    expect(native().invoked('download_stt_model_cmd').map((p) => p.payload)).toEqual([{ modelId: 'alpha' }]);
  });
});

describe('custom folder and test', () => {
  it('refuses an incompatible folder without offering Use', async () => {
    native().operations.set('dialog.open', () => '/home/u/models/broken');
    native().commands.set('validate_stt_model_path_cmd', () => {
      throw 'No .gguf file in the folder';
    });
    await openAudio();
    await press(byTestId('model-more-actions'));
    await press(byTestId('model-connect-custom'));
    expect((byTestId('model-custom-validate') as HTMLButtonElement).disabled).toBe(true);
    await press(byTestId('model-custom-browse'));
    expect(byTestId('model-custom-folder').textContent).toBe('/home/u/models/broken');
    await press(byTestId('model-custom-validate'));
    expect(byTestId('model-custom-status').textContent).toBe('Model incompatible: No .gguf file in the folder');
    expect(screen.queryByTestId('model-custom-use')).toBeNull();
    expect(native().invoked('validate_stt_model_path_cmd').map((p) => p.payload)).toEqual([{ modelPath: '/home/u/models/broken' }]);
  });

  it('uses a compatible folder: stores the custom list and activates it', async () => {
    native().operations.set('dialog.open', () => '/home/u/models/mine/');
    native().commands.set('validate_stt_model_path_cmd', () => 'ok');
    await openAudio({ sttModelPath: { kind: 'configured', path: '/x/old' } });
    await press(byTestId('model-more-actions'));
    await press(byTestId('model-connect-custom'));
    await press(byTestId('model-custom-browse'));
    await press(byTestId('model-custom-validate'));
    await press(byTestId('model-custom-use'));
    const last = savedPayloads().at(-1)!;
    expect(last.settings.sttModelPath).toEqual({ kind: 'configured', path: '/home/u/models/mine/' });
    expect(last.settings.sttCustomModelPaths).toEqual(['/x/old', '/home/u/models/mine/']);
    expect(screen.queryByTestId('model-custom-panel')).toBeNull();
  });

  it('shows a working test for 8 s and a failed one until the next test', async () => {
    let answer: () => unknown = () => 'ok';
    native().commands.set('test_stt_model', () => answer());
    await openAudio();
    await press(byTestId('model-more-actions'));
    await press(byTestId('model-test'));
    expect(byTestId('model-test-result').textContent).toBe('Model works');
    await advance(8000);
    expect(screen.queryByTestId('model-test-result')).toBeNull();
    answer = () => {
      throw 'worker crashed';
    };
    await press(byTestId('model-more-actions'));
    await press(byTestId('model-test'));
    await advance(20000);
    expect(byTestId('model-test-result').textContent).toBe('Error: worker crashed');
  });

  it('says that only installed models are available when the catalog is empty', async () => {
    script({ catalog: [] });
    installed = [{ id: 'pocketsphinx-en-us', path: '/r/models/stt/pocketsphinx-en-us', installedSha256: null }];
    await openAudio();
    expect(byTestId('model-catalog-empty-note').textContent).toBe('The model catalog is empty: only installed models are available.');
  });
});

describe('picker details', () => {
  it.each([
    ['below when 260 px remain', { top: 100, bottom: 116, right: 500 }, { left: 200, top: 122 }],
    ['above when less remains', { top: 600, bottom: 616, right: 500 }, { left: 200, top: 394 }],
    ['kept 8 px inside the left edge', { top: 100, bottom: 116, right: 120 }, { left: 8, top: 122 }],
  ])('places the preview %s', (_name, icon, place) => {
    expect(previewPlacement(icon, { width: 880, height: 800 }, 200)).toEqual(place);
  });

  it('filters by category from the bar, moving with the arrow keys', async () => {
    await openAudio();
    await openPicker();
    const bar = screen.getByTestId('model-categories');
    expect(within(bar).getAllByRole('button').map((b) => b.textContent)).toEqual(['All', 'Russian dictation', 'European']);
    await press(screen.getByTestId('model-category-russian'));
    expect(screen.queryByTestId('model-row-alpha')).toBeNull();
    expect(screen.getByTestId('model-row-beta')).toBeTruthy();
    screen.getByTestId('model-category-russian').focus();
    fireEvent.keyDown(screen.getByTestId('model-category-russian'), { key: 'ArrowRight' });
    expect(document.activeElement).toBe(screen.getByTestId('model-category-european'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowRight' });
    expect(document.activeElement).toBe(screen.getByTestId('model-category-all'));
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    expect(document.activeElement).toBe(screen.getByTestId('model-category-european'));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(screen.getByTestId('model-row-beta'));
  });
});
