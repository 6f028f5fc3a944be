// Recognition texts as words and spaces with their marks, and the letters and labels of
// recognitions.

// A word without the leading and trailing characters that are neither letters nor digits, in
// lower case.
export function wordKey(word: string): string {
  return word.replace(/^[^\p{L}\p{N}]+|[^\p{L}\p{N}]+$/gu, '').toLowerCase();
}

export interface TextPiece {
  text: string;
  // Spaces are pieces too, so the text reads as it was written.
  space: boolean;
  mark: 'doubt' | 'changed' | null;
}

export function pieces(text: string): TextPiece[] {
  return (text.match(/\s+|\S+/g) ?? []).map((part) => ({ text: part, space: /^\s/.test(part), mark: null }));
}

// The raw text with the words the engine was unsure of marked.
export function doubtMarks(rawText: string, lowConfidence: readonly string[]): TextPiece[] {
  const doubtful = new Set(lowConfidence.map(wordKey).filter((k) => k !== ''));
  return pieces(rawText).map((p) => (!p.space && doubtful.has(wordKey(p.text)) ? { ...p, mark: 'doubt' } : p));
}

// The final text with the words that number and dictionary processing brought in marked.
export function changeMarks(text: string, rawText: string | null, processed: boolean): TextPiece[] {
  if (!processed || rawText === null || rawText === '') return pieces(text);
  const raw = new Set(pieces(rawText).filter((p) => !p.space).map((p) => wordKey(p.text)));
  return pieces(text).map((p) => {
    if (p.space) return p;
    const key = wordKey(p.text);
    return key !== '' && !raw.has(key) ? { ...p, mark: 'changed' } : p;
  });
}

// A, B, … Z, then AA, AB …, so a long list keeps distinct letters.
export function letterOf(index: number): string {
  let n = index;
  let out = '';
  do {
    out = String.fromCharCode(65 + (n % 26)) + out;
    n = Math.floor(n / 26) - 1;
  } while (n >= 0);
  return out;
}

export interface ModelNames {
  // Catalog names by model id.
  [modelId: string]: string;
}

// The catalog name of the model, else the name the entry kept, else the id without "custom-".
export function modelName(params: { modelId?: string | null; modelName?: string | null } | null | undefined, catalog: ModelNames): string {
  const id = params?.modelId ?? '';
  if (id !== '' && Object.prototype.hasOwnProperty.call(catalog, id)) return catalog[id]!;
  if (params?.modelName) return params.modelName;
  return id.replace(/^custom-/, '');
}
