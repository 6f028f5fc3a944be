// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { changeMarks, doubtMarks, letterOf, modelName } from './marks';

const marked = (pieces: { text: string; mark: string | null }[]) => pieces.filter((p) => p.mark).map((p) => `${p.text}:${p.mark}`);

describe('recognition marks and labels', () => {
  it.each<[number, string]>([
    [0, 'A'],
    [1, 'B'],
    [25, 'Z'],
    [26, 'AA'],
  ])('recognition %i is lettered %s', (index, letter) => {
    expect(letterOf(index)).toBe(letter);
  });

  it('marks the words the engine doubted by their keys', () => {
    expect(marked(doubtMarks('Встреча в среду, в десять.', ['среду', 'Десять']))).toEqual(['среду,:doubt', 'десять.:doubt']);
  });

  it('marks the words that processing brought in, only when it ran', () => {
    expect(marked(changeMarks('Встреча в 10:00', 'встреча в десять', true))).toEqual(['10:00:changed']);
    expect(marked(changeMarks('Встреча в 10:00', 'встреча в десять', false))).toEqual([]);
    expect(marked(changeMarks('Встреча в 10:00', null, true))).toEqual([]);
  });

  it('keeps the spaces of the text', () => {
    expect(doubtMarks('a  b\nc', []).map((p) => p.text).join('')).toBe('a  b\nc');
  });

  it.each<[string, { modelId?: string; modelName?: string }, string]>([
    ['the catalog name first', { modelId: 'whisper-small', modelName: 'Old name' }, 'Whisper Small'],
    ['then the name kept', { modelId: 'other', modelName: 'Kept' }, 'Kept'],
    ['then the id without "custom-"', { modelId: 'custom-ggml-large.bin' }, 'ggml-large.bin'],
  ])('a model is named by %s', (_name, params, name) => {
    expect(modelName(params, { 'whisper-small': 'Whisper Small' })).toBe(name);
  });
});
