// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { FakeAudioContext } from '../../../../test/fakeAudioContext';
import { ClipPlayer, type Context } from './clipPlayer';
import { SAMPLE_RATE } from './wav';

const LENGTH_S = 4;

function harness() {
  FakeAudioContext.made = [];
  const ended = vi.fn();
  const player = new ClipPlayer(new Float32Array(LENGTH_S * SAMPLE_RATE), ended, () => new FakeAudioContext() as unknown as Context);
  const context = () => FakeAudioContext.made[0]!;
  // Lets the context's promises and a stopped source's late end report run.
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  const play = async () => {
    await player.play();
    await settle();
  };
  // The one source that sounds, with the clip offset it started from.
  const soundingFrom = () => {
    const sounding = context().sounding;
    expect(sounding).toHaveLength(1);
    return sounding[0]!.offset;
  };
  return { player, ended, context, settle, play, soundingFrom };
}
type Harness = ReturnType<typeof harness>;

describe('the entry clip player', () => {
  it.each<[string, (h: Harness) => Promise<void>]>([
    [
      'a pause holds the position, stops the source and takes the stream off the sound server',
      async ({ player, context, play, settle }) => {
        await play();
        context().advance(1.5);
        player.pause();
        await settle();
        expect(player.playing).toBe(false);
        expect(player.position()).toBeCloseTo(1.5);
        expect(context().sources[0]!.stopped).toBe(true);
        expect(context().sounding).toEqual([]);
        expect(context().state).toBe('suspended');
        context().advance(2);
        expect(player.position()).toBeCloseTo(1.5);
      },
    ],
    [
      'a resume starts where the pause held',
      async ({ player, context, play, settle, soundingFrom }) => {
        await play();
        context().advance(1.5);
        player.pause();
        await settle();
        await play();
        expect(player.playing).toBe(true);
        expect(soundingFrom()).toBeCloseTo(1.5);
        context().advance(1);
        expect(player.position()).toBeCloseTo(2.5);
      },
    ],
    [
      'a seek while paused moves the held position, inside the clip, and play starts there',
      async ({ player, context, play, settle, soundingFrom }) => {
        await play();
        context().advance(1);
        player.pause();
        player.seek(3);
        await settle();
        expect(player.position()).toBeCloseTo(3);
        expect(context().sounding).toEqual([]);
        player.seek(-2);
        expect(player.position()).toBe(0);
        player.seek(LENGTH_S + 5);
        expect(player.position()).toBe(LENGTH_S);
        player.seek(2.25);
        await play();
        expect(soundingFrom()).toBeCloseTo(2.25);
      },
    ],
    [
      'a seek while playing goes on from the new place at once, and the old source stays silent',
      async ({ player, ended, context, play, settle, soundingFrom }) => {
        await play();
        context().advance(1);
        player.seek(0.5);
        // The clock shows the new place before the context has answered.
        expect(player.position()).toBeCloseTo(0.5);
        expect(player.playing).toBe(true);
        await settle();
        expect(soundingFrom()).toBeCloseTo(0.5);
        expect(context().sources[0]!.stopped).toBe(true);
        context().advance(1);
        expect(player.position()).toBeCloseTo(1.5);
        expect(ended).not.toHaveBeenCalled();
      },
    ],
    [
      'the clip played to its end reports it once, and the next play replays it from the start',
      async ({ player, ended, context, play, soundingFrom }) => {
        await play();
        context().advance(LENGTH_S + 1);
        expect(ended).toHaveBeenCalledTimes(1);
        expect(player.playing).toBe(false);
        expect(player.position()).toBe(LENGTH_S);
        expect(context().state).toBe('suspended');
        await play();
        expect(soundingFrom()).toBe(0);
        context().advance(LENGTH_S);
        expect(ended).toHaveBeenCalledTimes(2);
      },
    ],
    [
      'pause, resume, seek and replay work any number of times on one context, one source at a time',
      async ({ player, ended, context, play, settle, soundingFrom }) => {
        for (let round = 0; round < 25; round += 1) {
          await play();
          expect(soundingFrom()).toBe(0);
          context().advance(0.5);
          player.pause();
          await settle();
          expect(context().sounding).toEqual([]);
          await play();
          expect(soundingFrom()).toBeCloseTo(0.5);
          player.seek(3);
          await settle();
          expect(soundingFrom()).toBeCloseTo(3);
          context().advance(LENGTH_S);
          expect(player.playing).toBe(false);
          expect(ended).toHaveBeenCalledTimes(round + 1);
        }
        expect(FakeAudioContext.made).toHaveLength(1);
        expect(context().sources).toHaveLength(75);
      },
    ],
    [
      'a pause before the context has resumed starts nothing',
      async ({ player, context, settle }) => {
        const playing = player.play();
        player.pause();
        await playing;
        await settle();
        expect(player.playing).toBe(false);
        expect(context().sources.every((s) => s.offset === null)).toBe(true);
        expect(player.position()).toBe(0);
      },
    ],
    [
      'close stops the sound and quiets the context, which the page keeps, and nothing plays after it',
      async ({ player, context, play, settle }) => {
        await play();
        context().advance(1);
        player.close();
        await settle();
        expect(context().state).toBe('suspended');
        expect(context().sources[0]!.stopped).toBe(true);
        await play();
        expect(context().sources).toHaveLength(1);
        expect(FakeAudioContext.made).toHaveLength(1);
      },
    ],
    [
      'a clip never played makes no context to release',
      async ({ player, settle }) => {
        player.seek(1);
        player.close();
        await settle();
        expect(FakeAudioContext.made).toEqual([]);
      },
    ],
  ])('%s', async (_name, script) => {
    await script(harness());
  });
});
