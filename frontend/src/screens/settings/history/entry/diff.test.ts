// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { diffWords, splitWords, walk } from './diff';
import { wordKey } from './marks';

// The table the walk is defined over, whole, for small texts.
function referenceWalk(a: number[], b: number[]): number[] {
  const n = a.length;
  const m = b.length;
  const L = Array.from({ length: n + 1 }, () => new Array<number>(m + 1).fill(0));
  for (let i = n - 1; i >= 0; i -= 1) for (let j = m - 1; j >= 0; j -= 1) L[i]![j] = a[i] === b[j] ? L[i + 1]![j + 1]! + 1 : Math.max(L[i + 1]![j]!, L[i]![j + 1]!);
  const out: number[] = [];
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] === b[j]) {
      out.push(0);
      i += 1;
      j += 1;
    } else if (i < n && (j >= m || L[i + 1]![j]! >= L[i]![j + 1]!)) {
      out.push(1);
      i += 1;
    } else {
      out.push(2);
      j += 1;
    }
  }
  return out;
}

function random(seed: number) {
  let x = seed;
  return () => {
    x = (x * 1103515245 + 12345) % 2147483648;
    return x / 2147483648;
  };
}

// Node's own counters; the front end's type set has no Node types.
const proc = (globalThis as unknown as { process: { memoryUsage(): { heapUsed: number; arrayBuffers: number }; resourceUsage(): { maxRSS: number } } }).process;

describe('word difference', () => {
  it('walks as the whole table does, on a thousand small random texts', () => {
    const next = random(7);
    for (let round = 0; round < 1000; round += 1) {
      const alphabet = 1 + Math.floor(next() * 5);
      const a = Array.from({ length: Math.floor(next() * 40) }, () => Math.floor(next() * alphabet));
      const b = Array.from({ length: Math.floor(next() * 40) }, () => Math.floor(next() * alphabet));
      expect([...walk(Int32Array.from(a), Int32Array.from(b))], `${a} | ${b}`).toEqual(referenceWalk(a, b));
    }
  });

  it.each<[string, string, string, string, number]>([
    ['ties prefer the deletion', 'a b', 'b a', '-a +a', 2],
    ['a replaced word is deleted, then added', 'one two three', 'one too three', '-two +too', 1],
    ['neighbouring changes are one difference', 'a b c d', 'a x y d', '-b -c +x +y', 1],
    ['changes apart are two', 'a b c d e', 'a x c y e', '-b +x -d +y', 2],
    ['an empty right side deletes everything', 'a b', '', '-a -b', 1],
    ['an empty left side adds everything', '', 'a b', '+a +b', 1],
  ])('%s', (_name, left, right, changes, count) => {
    const diff = diffWords(left, right);
    const shown = diff.unified.filter((op) => op.kind !== 'same').map((op) => (op.kind === 'del' ? `-${op.word}` : op.kind === 'add' ? `+${op.word}` : ''));
    expect(shown.join(' ')).toBe(changes);
    expect(diff.wordDiffs).toBe(count);
  });

  it('counts a comma, a final exclamation mark and a capital as punctuation only', () => {
    const diff = diffWords('привет мир как дела', 'Привет, мир как дела!');
    expect(diff.wordDiffs).toBe(0);
    expect(diff.punctDiffs).toBe(2);
    expect(diff.right.filter((w) => w.mark === 'punct').map((w) => w.word)).toEqual(['Привет,', 'дела!']);
  });

  it('counts a word of punctuation alone as a punctuation difference, not a word one', () => {
    const diff = diffWords('yes — no', 'yes no');
    expect(diff.wordDiffs).toBe(0);
    expect(diff.punctDiffs).toBe(1);
    expect(diff.unified).toContainEqual({ kind: 'del', word: '—', punctOnly: true });
  });

  it('marks the changed words on each side', () => {
    const diff = diffWords('the cat sat', 'the dog sat');
    expect(diff.left.map((w) => w.mark)).toEqual([null, 'word', null]);
    expect(diff.right.map((w) => w.mark)).toEqual([null, 'word', null]);
  });

  it('keys words without outer punctuation, in lower case', () => {
    expect(['«Ёлка»,', 'U.S.A.', '—', '(42)'].map(wordKey)).toEqual(['ёлка', 'u.s.a', '', '42']);
    expect(splitWords('  a \n b\t')).toEqual(['a', 'b']);
  });

  it('compares two 20 000-word texts within 50 MB', () => {
    const next = random(11);
    const vocabulary = Array.from({ length: 3000 }, (_, i) => `w${i}`);
    const left = Array.from({ length: 20000 }, () => vocabulary[Math.floor(next() * vocabulary.length)]!);
    const right = left.map((w) => (next() < 0.1 ? vocabulary[Math.floor(next() * vocabulary.length)]! : w));
    const leftText = left.join(' ');
    const rightText = right.join(' ');
    const before = proc.memoryUsage();
    const rssBefore = proc.resourceUsage().maxRSS;
    const diff = diffWords(leftText, rightText);
    const after = proc.memoryUsage();
    // The peak of the process's resident size catches a table that lived only inside the call.
    const rssGrowth = (proc.resourceUsage().maxRSS - rssBefore) * 1024;
    expect(diff.left).toHaveLength(20000);
    expect(diff.wordDiffs).toBeGreaterThan(100);
    expect(after.heapUsed + after.arrayBuffers - before.heapUsed - before.arrayBuffers).toBeLessThan(50 * 1024 * 1024);
    expect(rssGrowth).toBeLessThan(50 * 1024 * 1024);
  }, 60000);
});
