import { act, fireEvent, render, screen } from '@testing-library/react';
import type { i18n as I18n } from 'i18next';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAudioContext } from '../../../../test/fakeAudioContext';
import { translations } from '../../../../test/i18n';
import { closePageAudio } from './clipPlayer';
import { Player } from './Player';
import { SAMPLE_RATE } from './wav';

const LENGTH_S = 4;
let en: I18n;
beforeAll(async () => {
  en = await translations('en');
});
beforeEach(() => {
  closePageAudio();
  FakeAudioContext.made = [];
  vi.stubGlobal('AudioContext', FakeAudioContext);
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const clip = { state: 'ready' as const, samples: new Float32Array(LENGTH_S * SAMPLE_RATE), bars: new Array<number>(60).fill(0.5), length: LENGTH_S };
const context = () => FakeAudioContext.made[0]!;
const button = () => screen.getByTestId('history-play');
const clock = () => screen.getByTestId('history-clock').textContent;
const press = async () => {
  await act(async () => {
    fireEvent.click(button());
    await vi.advanceTimersByTimeAsync(0);
  });
};
// The sound moves on by `seconds`, and the player's clock reads it.
const listen = async (seconds: number) => {
  await act(async () => {
    context().advance(seconds);
    await vi.advanceTimersByTimeAsync(200);
  });
};

describe('the entry player', () => {
  it('pauses, resumes and replays any number of times, the button never left on pause, and the entry closed releases the sound', async () => {
    const view = render(
      <I18nextProvider i18n={en}>
        <Player clip={clip} stored missing={false} hasPolicy={false} variant="captured" onVariant={() => {}} />
      </I18nextProvider>,
    );
    expect(clock()).toBe('0:00 / 0:04');
    for (let round = 0; round < 5; round += 1) {
      await press();
      expect(button().getAttribute('aria-label')).toBe('Pause');
      expect(context().sounding.map((s) => s.offset)).toEqual([0]);
      await listen(1.2);
      expect(clock()).toBe('0:01 / 0:04');

      await press();
      expect(button().getAttribute('aria-label')).toBe('Play');
      expect(context().sounding).toEqual([]);
      await listen(2);
      expect(clock()).toBe('0:01 / 0:04');

      await press();
      expect(context().sounding.map((s) => s.offset)).toEqual([expect.closeTo(1.2)]);
      // 2.7 s in: the clock rounds as the diary does.
      await listen(1.5);
      expect(clock()).toBe('0:03 / 0:04');

      // Played to its end: the button offers Play again at once, and the clock stands at the end.
      await listen(LENGTH_S);
      expect(button().getAttribute('aria-label')).toBe('Play');
      expect(button().textContent).toBe('▶');
      expect(clock()).toBe('0:04 / 0:04');
      expect(context().sounding).toEqual([]);
      expect(context().state).toBe('suspended');
    }
    expect(FakeAudioContext.made).toHaveLength(1);

    view.unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(context().state).toBe('suspended');
    expect(context().sounding).toEqual([]);
  });

  it('an entry closed while it plays goes quiet, and the next entry plays on the same context', async () => {
    const show = () =>
      render(
        <I18nextProvider i18n={en}>
          <Player clip={clip} stored missing={false} hasPolicy={false} variant="captured" onVariant={() => {}} />
        </I18nextProvider>,
      );
    const first = show();
    await press();
    await listen(1);
    first.unmount();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(context().sounding).toEqual([]);
    expect(context().state).toBe('suspended');

    show();
    await press();
    expect(button().getAttribute('aria-label')).toBe('Pause');
    expect(FakeAudioContext.made).toHaveLength(1);
    expect(context().state).toBe('running');
    expect(context().sounding.map((s) => s.offset)).toEqual([0]);
  });

  it('a seek on the waveform while playing moves the clock and the sound together', async () => {
    render(
      <I18nextProvider i18n={en}>
        <Player clip={clip} stored missing={false} hasPolicy={false} variant="captured" onVariant={() => {}} />
      </I18nextProvider>,
    );
    await press();
    await listen(3.5);
    const wave = screen.getByTestId('history-wave');
    await act(async () => {
      fireEvent.keyDown(wave, { key: 'ArrowLeft' });
    });
    // Before the context has answered, the clock already shows the new place.
    expect(clock()).toBe('0:00 / 0:04');
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(context().sounding.map((s) => s.offset)).toEqual([0]);
    expect(button().getAttribute('aria-label')).toBe('Pause');
  });
});
