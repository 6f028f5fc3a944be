import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { subTabHarness } from '../../../../test/audioSubTab';
import { checkRun } from './checkRun';
import { subTab } from './index';
import { InputSubTab } from './InputSubTab';

const { native, mount, advance, updates, flushes } = subTabHarness(InputSubTab);

const DEVICES = [
  { name: 'Built-in Audio Analog Stereo', isDefault: true, channels: 1 },
  { name: 'USB Interface', isDefault: false, channels: 2 },
];
const PREVIEW = { frames: 200, wav: btoa('RIFF....WAVEfmt '), metrics: {}, input: { peakDbfs: -7.25, rmsDbfs: -24, clippedRatio: 0.0012, stage: 'post_platform' }, platform: { agc: true, bypass: null, duckingLevel: 0 }, sampleRate: 16000 };

let played: string[] = [];
let playFails = false;
beforeEach(() => {
  played = [];
  playFails = false;
  native().commands.set('get_audio_devices_cmd', () => DEVICES);
  native().commands.set('start_mic_diagnostics_cmd', () => null);
  native().commands.set('stop_mic_monitor_cmd', () => PREVIEW);
  native().commands.set('enhance_mic_check_cmd', () => btoa('RIFF-enhanced'));
  let n = 0;
  URL.createObjectURL = vi.fn(() => `blob:clip-${++n}`);
  URL.revokeObjectURL = vi.fn();
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
    played.push(this.src);
    return playFails ? Promise.reject(new Error('no decoder')) : Promise.resolve();
  });
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
});
afterEach(() => {
  checkRun.cancel();
  checkRun.done();
});

const press = async (testId: string) => {
  await act(async () => {
    screen.getByTestId(testId).click();
    await vi.advanceTimersByTimeAsync(1);
  });
};
const state = () => screen.getByTestId('audio-input-mic-check').dataset.state;

// Sends frames over the check's channel as the application would, 50 ms apart: runs of
// [count, rmsDbfs, peakDbfs].
let sent = 0;
async function frames(...runs: [number, number, number][]) {
  const id = native().channelOf('start_mic_diagnostics_cmd', 'onFrame');
  for (const [count, rms, peak] of runs) {
    for (let i = 0; i < count; i += 1) {
      sent += 1;
      await act(async () => {
        native().channel(id, sent - 1, { rmsDbfs: rms, peakDbfs: peak, clippedRatio: 0, dcOffset: 0, spectrum: [], sampleRate: 16000, capturedMs: sent * 50, stalled: false });
        await vi.advanceTimersByTimeAsync(50);
      });
    }
  }
}
const start = async (testId = 'audio-input-mic-start') => {
  sent = 0;
  await press(testId);
};

describe('microphone check', () => {
  it('runs from silence through speech to its report, and plays both clips', async () => {
    await mount({ settings: { speechEnhancement: 'on' } });
    await start();
    expect(flushes()).toBe(1);
    expect(native().invoked('start_mic_diagnostics_cmd')).toHaveLength(1);
    await frames([30, -62, -50]);
    expect(state()).toBe('silence');
    expect(screen.getByText('2s left')).toBeTruthy();
    await frames([30, -62, -50], [10, -62, -50]);
    expect(state()).toBe('waiting');
    await frames([40, -24, -12]);
    expect(state()).toBe('speech');
    expect(screen.getByTestId('audio-input-mic-live').dataset.verdict).toBe('level_good');
    await frames([121, -24, -12]);
    expect(state()).toBe('report');
    expect(screen.getByTestId('audio-input-mic-check').dataset.recommendation).toBe('ok');
    expect(native().invoked('stop_mic_monitor_cmd')).toHaveLength(1);
    expect(screen.getByTestId('audio-input-mic-report-title').textContent).toBe('Good for dictation');
    expect(screen.getByTestId('audio-input-mic-stage').textContent).toBe('Input: peak -7.3 dBFS, clipped 0.1% (after sound-server processing).');
    expect(screen.getByTestId('audio-input-mic-platform').textContent).toBe('Sound server: AGC on, bypass unknown.');

    await press('audio-input-mic-play-processed');
    expect(played).toEqual(['blob:clip-1']);
    expect(screen.getByTestId('audio-input-mic-play-processed').textContent).toContain('Stop');
    // Playing the same variant again stops it.
    await press('audio-input-mic-play-processed');
    expect(screen.getByTestId('audio-input-mic-play-processed').textContent).toContain('Play');
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:clip-1');
    // The enhanced clip is asked for once per preview.
    await press('audio-input-mic-play-engine');
    await press('audio-input-mic-play-processed');
    await press('audio-input-mic-play-engine');
    expect(native().invoked('enhance_mic_check_cmd')).toHaveLength(1);
    expect(played).toHaveLength(4);
    await press('audio-input-mic-done');
    expect(state()).toBe('idle');
  });

  it('shows a clear message when the clip cannot be played', async () => {
    await mount();
    await start();
    await frames([60, -62, -50], [170, -24, -12]);
    expect(screen.queryByTestId('audio-input-mic-play-engine')).toBeNull();
    playFails = true;
    await press('audio-input-mic-play-processed');
    expect(screen.getByTestId('audio-input-mic-play-failed').textContent).toMatch(/Couldn't play the clip/);
    expect(native().messages('warn').some((m) => m.startsWith('[mic-check] preview playback failed: '))).toBe(true);
  });

  it('ends with no signal when no frame came within 2500 ms', async () => {
    await mount();
    await start();
    await advance(2499);
    expect(state()).toBe('silence');
    await advance(501);
    expect(state()).toBe('error');
    expect(screen.getByText('No microphone signal')).toBeTruthy();
    expect(native().invoked('stop_mic_monitor_cmd')).toHaveLength(1);
    // The watchdog is gone with the check.
    await advance(5000);
    expect(native().invoked('stop_mic_monitor_cmd')).toHaveLength(1);
  });

  it('ends with no signal at once on a stalled frame', async () => {
    await mount();
    await start();
    await frames([10, -62, -50]);
    const id = native().channelOf('start_mic_diagnostics_cmd', 'onFrame');
    await act(async () => {
      native().channel(id, sent, { rmsDbfs: -120, peakDbfs: -120, clippedRatio: 0, capturedMs: 600, stalled: true });
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(screen.getByTestId('audio-input-mic-check').dataset.error).toBe('no_signal');
    await press('audio-input-mic-retry');
    expect(native().invoked('start_mic_diagnostics_cmd')).toHaveLength(2);
    expect(state()).toBe('silence');
  });

  it('shows the start error when monitoring cannot start', async () => {
    native().commands.set('start_mic_diagnostics_cmd', () => {
      throw JSON.stringify({ code: 'audio.capture.resource_busy', fallback: 'Audio capture is busy: currently owned by Voice' });
    });
    await mount();
    await start();
    expect(screen.getByTestId('audio-input-mic-check').dataset.error).toBe('start_failed');
    expect(native().messages('error').some((m) => m.startsWith('Mic monitor start failed: '))).toBe(true);
  });

  it('still reports from the frames when the stop fails, without the clip and the input line', async () => {
    native().commands.set('stop_mic_monitor_cmd', () => {
      throw 'stop failed';
    });
    await mount({ settings: { boostMicrophoneVolume: true } });
    await start();
    await frames([60, -62, -50], [170, -42, -30]);
    expect(screen.getByTestId('audio-input-mic-check').dataset.recommendation).toBe('louder');
    expect(screen.queryByTestId('audio-input-mic-stage')).toBeNull();
    expect(screen.queryByTestId('audio-input-mic-play-processed')).toBeNull();
    expect(native().messages('warn')).toContain('stopMicMonitor error: stop failed');
  });

  it('gives a silent speaker "no speech" after 10 s of waiting, without a scale', async () => {
    await mount();
    await start();
    await frames([60, -62, -50], [200, -62, -50]);
    expect(screen.getByTestId('audio-input-mic-check').dataset.recommendation).toBe('no_speech');
    expect(screen.queryByTestId('audio-input-mic-scale')).toBeNull();
  });
  it('ends the check and forgets it when the audio tab is left', async () => {
    await mount();
    await start();
    await frames([10, -62, -50]);
    await act(async () => {
      cleanup();
      subTab.leave?.();
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native().invoked('stop_mic_monitor_cmd')).toHaveLength(1);
    expect(checkRun.snapshot()).toMatchObject({ status: 'idle', frames: [], report: null, error: null });
  });

  it('closes a monitor whose start answered after the check was cancelled', async () => {
    let started: (value: unknown) => void = () => {};
    native().commands.set('start_mic_diagnostics_cmd', () => new Promise((resolve) => (started = resolve)));
    await mount();
    await start();
    await press('audio-input-mic-cancel');
    expect(native().invoked('stop_mic_monitor_cmd')).toHaveLength(1);
    await act(async () => {
      started(null);
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native().invoked('stop_mic_monitor_cmd')).toHaveLength(2);
    expect(state()).toBe('idle');
    // No watchdog of the cancelled check ends anything later.
    await advance(5000);
    expect(screen.getByTestId('audio-input-mic-check').dataset.error).toBeUndefined();
  });
});

describe('input controls', () => {
  it('offers the channel for a multichannel device read raw, and hides it for voice processing', async () => {
    await mount({ settings: { selectedAudioDevice: 'USB Interface', audioBackend: 'raw' } });
    const channel = within(screen.getByTestId('audio-input-channel')).getByRole('combobox');
    expect([...(channel as HTMLSelectElement).options].map((o) => o.textContent)).toEqual(['Mix all channels', 'Channel 1', 'Channel 2']);
    fireEvent.change(channel, { target: { value: '2' } });
    expect(updates).toContainEqual({ inputChannel: 2 });
    await act(async () => {
      fireEvent.change(within(screen.getByTestId('audio-input-backend')).getByRole('combobox'), { target: { value: 'voice' } });
    });
    expect(screen.queryByTestId('audio-input-channel')).toBeNull();
  });

  it('names the default device and hides the channel row for a device no longer connected', async () => {
    await mount({ settings: { selectedAudioDevice: 'Gone Mic', audioBackend: 'raw' } });
    const device = within(screen.getByTestId('audio-input-device')).getByRole('combobox') as HTMLSelectElement;
    expect(device.options[0]!.textContent).toBe('System Default (Built-in Audio Analog Stereo)');
    expect(device.value).toBe('Gone Mic');
    expect(screen.queryByTestId('audio-input-channel')).toBeNull();
  });

  it('shows the lowering strength only for "Lower"', async () => {
    await mount({ settings: { duckSystemAudioMode: 'off' } });
    expect(screen.queryByTestId('audio-input-duck-level')).toBeNull();
    await act(async () => {
      fireEvent.change(within(screen.getByTestId('audio-input-duck')).getByRole('combobox'), { target: { value: 'duck' } });
    });
    expect(screen.getByTestId('audio-input-duck-level')).toBeTruthy();
  });

  it('locks every control while the check monitors and refetches devices only after it', async () => {
    await mount();
    expect(native().invoked('get_audio_devices_cmd')).toHaveLength(1);
    await start();
    for (const id of ['audio-input-device', 'audio-input-backend', 'audio-input-duck', 'audio-input-enhancement']) {
      expect((screen.getByTestId(id) as HTMLFieldSetElement).disabled, id).toBe(true);
    }
    expect((screen.getByTestId('audio-input-boost') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native().invoked('get_audio_devices_cmd')).toHaveLength(1);
    await press('audio-input-mic-cancel');
    expect(native().invoked('get_audio_devices_cmd')).toHaveLength(2);
    expect((screen.getByTestId('audio-input-device') as HTMLFieldSetElement).disabled).toBe(false);
    await act(async () => {
      window.dispatchEvent(new Event('focus'));
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(native().invoked('get_audio_devices_cmd')).toHaveLength(3);
  });
});
