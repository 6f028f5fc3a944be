// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { EDGE, GAP, placeAnchored, type Box } from './floating';

const VIEW = { width: 880, height: 800 };
// A card in the settings pane, right of a 220 px sidebar.
const CARD: Box = { left: 240, top: 100, right: 860, bottom: 500 };
const ANCHOR: Box = { left: 600, top: 200, right: 840, bottom: 230 };

describe('placeAnchored', () => {
  it.each<[string, number, Box | undefined, { left: number; maxWidth: number }]>([
    ['a narrow layer stays under its anchor', 200, CARD, { left: 600, maxWidth: 620 }],
    ['a wide layer moves left, but not past its card', 900, CARD, { left: 240, maxWidth: 620 }],
    ['without a card a wide layer stops at the window edge', 900, undefined, { left: EDGE, maxWidth: VIEW.width - 2 * EDGE }],
    ['a card wider than the window keeps the layer inside the window', 400, { left: -50, top: 0, right: 1000, bottom: 800 }, { left: VIEW.width - EDGE - 400, maxWidth: VIEW.width - 2 * EDGE }],
  ])('%s', (_, width, within, expected) => {
    const placed = placeAnchored(ANCHOR, { width, height: 100 }, VIEW, 'start', within);
    expect({ left: placed.left, maxWidth: placed.maxWidth }).toEqual(expected);
    expect(placed.top).toBe(ANCHOR.bottom + GAP);
  });
});
