// Word difference of two texts. The walk follows a longest-common-subsequence table of the
// words' keys from the front: equal keys are kept; otherwise a deletion when the right side is
// exhausted or the table prefers it (ties go to the deletion), else an addition.
//
// A long dictation has thousands of words, and the whole table would take n·m cells, so the
// table's rows are computed backwards with only every k-th row kept (k ≈ √n); the walk then
// recomputes one block of k rows at a time from the checkpoint below it. That is two passes over
// the table in (n/k + k)·m cells, and the walk sees exactly the values the full table holds.
import { wordKey } from './marks';

export type DiffOp =
  | { kind: 'same'; left: string; right: string; punct: boolean }
  | { kind: 'del'; word: string; punctOnly: boolean }
  | { kind: 'add'; word: string; punctOnly: boolean };

export interface MarkedWord {
  word: string;
  // 'word': a changed word; 'punct': a difference only in punctuation or case.
  mark: 'word' | 'punct' | null;
}

export interface WordDiff {
  left: MarkedWord[];
  right: MarkedWord[];
  unified: DiffOp[];
  wordDiffs: number;
  punctDiffs: number;
}

export function splitWords(text: string): string[] {
  return text.split(/\s+/).filter((w) => w !== '');
}

type Row = Uint16Array | Uint32Array;

// Row i of the table of suffix LCS lengths, from row i + 1.
function fillRow(row: Row, below: Row, a: number, b: Int32Array): void {
  const m = b.length;
  row[m] = 0;
  for (let j = m - 1; j >= 0; j -= 1) {
    if (b[j] === a) row[j] = below[j + 1]! + 1;
    else {
      const down = below[j]!;
      const right = row[j + 1]!;
      row[j] = down >= right ? down : right;
    }
  }
}

// The walk's steps over key ids: 0 keep, 1 delete, 2 add.
export function walk(a: Int32Array, b: Int32Array): Uint8Array {
  const n = a.length;
  const m = b.length;
  const steps = new Uint8Array(n + m);
  let s = 0;
  let i = 0;
  let j = 0;
  // A common start needs no table.
  while (i < n && j < m && a[i] === b[j]) {
    steps[s++] = 0;
    i += 1;
    j += 1;
  }
  if (i < n && j < m) {
    const top = i;
    const rows = n - top;
    const wide = Math.min(n, m) >= 0xffff;
    const make = (): Row => (wide ? new Uint32Array(m + 1) : new Uint16Array(m + 1));
    const k = Math.max(1, Math.ceil(Math.sqrt(rows)));
    // Row n is all zeros; rows top, top + k, top + 2k … are kept on the way up.
    const zero = make();
    const checkpoints = new Map<number, Row>();
    let below: Row = zero;
    let spare = make();
    for (let r = n - 1; r >= top; r -= 1) {
      fillRow(spare, below, a[r]!, b);
      if ((r - top) % k === 0) {
        checkpoints.set(r, spare);
        below = spare;
        spare = make();
      } else {
        const used = below === zero || checkpoints.get(r + 1) === below ? make() : below;
        below = spare;
        spare = used;
      }
    }
    const block: Row[] = [];
    let blockTop = -1;
    const rowOf = (r: number): Row => {
      if (r >= n) return zero;
      const kept = checkpoints.get(r);
      if (kept) return kept;
      const start = top + Math.floor((r - top) / k) * k;
      if (blockTop !== start) {
        blockTop = start;
        const end = Math.min(n, start + k);
        let under = end >= n ? zero : checkpoints.get(end)!;
        for (let q = end - 1; q > start; q -= 1) {
          const row = block[q - start] ?? make();
          fillRow(row, under, a[q]!, b);
          block[q - start] = row;
          under = row;
        }
      }
      return block[r - start]!;
    };
    while (i < n || j < m) {
      if (i < n && j < m && a[i] === b[j]) {
        steps[s++] = 0;
        i += 1;
        j += 1;
      } else if (i < n && (j >= m || rowOf(i + 1)[j]! >= rowOf(i)[j + 1]!)) {
        steps[s++] = 1;
        i += 1;
      } else {
        steps[s++] = 2;
        j += 1;
      }
    }
  }
  while (i < n) {
    steps[s++] = 1;
    i += 1;
  }
  while (j < m) {
    steps[s++] = 2;
    j += 1;
  }
  return steps.subarray(0, s);
}

export function diffWords(leftText: string, rightText: string): WordDiff {
  const leftWords = splitWords(leftText);
  const rightWords = splitWords(rightText);
  const ids = new Map<string, number>();
  const idsOf = (words: string[]) => Int32Array.from(words, (w) => {
    const key = wordKey(w);
    let id = ids.get(key);
    if (id === undefined) {
      id = ids.size;
      ids.set(key, id);
    }
    return id;
  });
  const leftKeys = leftWords.map(wordKey);
  const rightKeys = rightWords.map(wordKey);
  const steps = walk(idsOf(leftWords), idsOf(rightWords));
  const left: MarkedWord[] = [];
  const right: MarkedWord[] = [];
  const unified: DiffOp[] = [];
  let wordDiffs = 0;
  let punctDiffs = 0;
  let inRun = false;
  let i = 0;
  let j = 0;
  for (const step of steps) {
    if (step === 0) {
      const l = leftWords[i]!;
      const r = rightWords[j]!;
      const punct = l !== r;
      if (punct) punctDiffs += 1;
      left.push({ word: l, mark: punct ? 'punct' : null });
      right.push({ word: r, mark: punct ? 'punct' : null });
      unified.push({ kind: 'same', left: l, right: r, punct });
      inRun = false;
      i += 1;
      j += 1;
      continue;
    }
    const isDel = step === 1;
    const word = isDel ? leftWords[i]! : rightWords[j]!;
    const punctOnly = (isDel ? leftKeys[i] : rightKeys[j]) === '';
    if (punctOnly) punctDiffs += 1;
    else if (!inRun) {
      wordDiffs += 1;
      inRun = true;
    }
    (isDel ? left : right).push({ word, mark: punctOnly ? 'punct' : 'word' });
    unified.push({ kind: isDel ? 'del' : 'add', word, punctOnly });
    if (isDel) i += 1;
    else j += 1;
  }
  return { left, right, unified, wordDiffs, punctDiffs };
}
