// Version order by Semantic Versioning 2.0.0 precedence; versions that do not parse are
// compared as text.

interface Parsed {
  core: [string, string, string];
  pre: string[];
}

const PATTERN = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$/;

function parse(version: string): Parsed | null {
  const match = PATTERN.exec(version.trim());
  if (!match) return null;
  return { core: [match[1]!, match[2]!, match[3]!], pre: match[4] ? match[4].split('.') : [] };
}

// Decimal digit strings of any length, without leading zeros, by value.
function compareDigits(a: string, b: string): number {
  if (a.length !== b.length) return a.length < b.length ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

function compareText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

function compareIdentifier(a: string, b: string): number {
  const an = /^\d+$/.test(a);
  const bn = /^\d+$/.test(b);
  if (an && bn) return compareDigits(a.replace(/^0+(?=\d)/, ''), b.replace(/^0+(?=\d)/, ''));
  if (an) return -1;
  if (bn) return 1;
  return compareText(a, b);
}

export function compareVersions(a: string, b: string): number {
  const x = parse(a);
  const y = parse(b);
  if (!x || !y) return compareText(a, b);
  for (let i = 0; i < 3; i += 1) {
    const c = compareDigits(x.core[i]!, y.core[i]!);
    if (c !== 0) return c;
  }
  if (x.pre.length === 0 || y.pre.length === 0) {
    return x.pre.length === y.pre.length ? 0 : x.pre.length === 0 ? 1 : -1;
  }
  for (let i = 0; i < Math.max(x.pre.length, y.pre.length); i += 1) {
    const p = x.pre[i];
    const q = y.pre[i];
    if (p === undefined) return -1;
    if (q === undefined) return 1;
    const c = compareIdentifier(p, q);
    if (c !== 0) return c;
  }
  return 0;
}

export function isVersionAbove(a: string, b: string): boolean {
  return compareVersions(a, b) > 0;
}
