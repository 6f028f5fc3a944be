// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { isSafeLink, renderMarkdown } from './markdown';

describe('release notes as Markdown', () => {
  it.each([
    ['a script stays text', '<script>window.__pwned = 1</script>', '&lt;script&gt;', '<script'],
    ['an image with onerror stays text', '<img src=x onerror="window.__pwned=1">', '&lt;img src=x onerror=', '<img'],
    ['a Markdown image stays text', '![logo](https://example.com/a.png)', '![logo](https://example.com/a.png)', '<img'],
    ['a javascript: link stays text', '[x](javascript:alert(1))', '[x](javascript:alert(1))', '<a'],
    ['a data: link stays text', '[x](data:text/html;base64,PHNjcmlwdD4=)', '[x](data:text/html', '<a'],
    ['a file: link stays text', '[x](file:///etc/passwd)', '[x](file:///etc/passwd)', '<a'],
    ['an http: link stays text', '[x](http://example.com/)', '[x](http://example.com/)', '<a'],
    ['an http autolink stays text', '<http://example.com/>', '&lt;http://example.com/&gt;', '<a'],
    ['a bare www address stays text', 'see www.example.com', 'www.example.com', '<a'],
    ['a link with a quote in its address cannot break the attribute', '[x](https://e.com/"onmouseover="a)', 'href="https://e.com/%22onmouseover=%22a"', 'onmouseover="a'],
  ])('%s', (_name, input, present, absent) => {
    const html = renderMarkdown(input);
    expect(html).toContain(present);
    expect(html).not.toContain(absent);
  });

  it.each([
    ['an https link', '[notes](https://example.com/notes)', '<a href="https://example.com/notes" rel="noopener noreferrer" class="kt-md-link">notes</a>'],
    ['an https autolink', '<https://example.com/a>', '<a href="https://example.com/a" rel="noopener noreferrer" class="kt-md-link">https://example.com/a</a>'],
    ['a bare https address', 'see https://example.com/b now', '<a href="https://example.com/b" rel="noopener noreferrer" class="kt-md-link">https://example.com/b</a>'],
    ['a table', '| a | b |\n|---|---|\n| 1 | 2 |', '<td>1</td>'],
    ['strikethrough', '~~old~~ new', '<s>old</s> new'],
    ['an open task', '- [ ] todo', '<li class="task-list-item"><input type="checkbox" disabled> todo</li>'],
    ['a done task', '- [x] done', '<li class="task-list-item"><input type="checkbox" checked disabled> done</li>'],
    ['a heading and emphasis', '## New\n\n**bold** _it_', '<h2>New</h2>'],
  ])('renders %s', (_name, input, expected) => {
    expect(renderMarkdown(input)).toContain(expected);
  });

  it('keeps only https link targets', () => {
    for (const url of ['https://a.b', ' HTTPS://a.b']) expect(isSafeLink(url)).toBe(true);
    for (const url of ['http://a.b', 'javascript:x', 'data:x', 'file:///x', '//a.b', 'https://', '/relative']) expect(isSafeLink(url)).toBe(false);
  });
});
