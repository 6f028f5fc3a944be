import { render } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ScenarioIconView } from '../ui/ScenarioIconView';
import { SCENARIO_ICONS, scenarioIcon } from './icons';

const NAMES =
  'sparkles scissors languages type pencil pen file-edit file-text clipboard-edit replace message-square send mail reply globe book-open book wand zap lightbulb rocket star list list-ordered align-left bold italic underline quote heading-1 hash code terminal braces search eye filter sliders-horizontal arrow-right move-right copy clipboard share-2 download upload refresh-cw undo redo plus check mic headphones audio-lines volume speech brain bot cpu network git-branch workflow file-search spell-check case-sensitive globe-2 flag plane compass thumbs-up smile heart flame target'.split(' ');

describe('scenario icons', () => {
  it('offers the 73 names in order', () => {
    expect(SCENARIO_ICONS.map((i) => i.name)).toEqual(NAMES);
  });

  it.each(NAMES)('draws %s', (name) => {
    const { container } = render(<ScenarioIconView name={name} />);
    const svg = container.querySelector('svg');
    expect(svg).not.toBeNull();
    expect(svg!.querySelectorAll('path, circle, rect, line, polyline, polygon, ellipse').length).toBeGreaterThan(0);
  });

  it('draws an unknown name as a question mark', () => {
    const { container } = render(<ScenarioIconView name="teleport" />);
    expect(container.querySelector('svg')).toBeNull();
    expect(container.textContent).toBe('?');
  });

  it.each([
    ['message-square', 'Message'],
    ['list-ordered', 'Numbered List'],
    ['heading-1', 'Heading'],
    ['sliders-horizontal', 'Sliders'],
    ['share-2', 'Share'],
    ['refresh-cw', 'Refresh'],
    ['mic', 'Microphone'],
    ['cpu', 'CPU'],
    ['book-open', 'Book Open'],
    ['thumbs-up', 'Thumbs Up'],
  ])('names %s "%s"', (name, label) => {
    expect(scenarioIcon(name)?.label).toBe(label);
  });

  it('draws renamed icons as their own pictures, not one another', () => {
    const drawn = new Set(NAMES.map((name) => render(<ScenarioIconView name={name} />).container.innerHTML.replace(/data-icon="[^"]*"|aria-label="[^"]*"|lucide-[a-z0-9-]+/g, '')));
    // Every name draws a picture of its own (undo and redo, pen and pencil differ too).
    expect(drawn.size).toBe(NAMES.length);
  });
});
