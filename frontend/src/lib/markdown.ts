// Release notes from the update feed as HTML: CommonMark with tables, strikethrough, task lists
// and autolinks. The notes come from outside, so nothing of theirs may become markup: raw HTML
// stays text, images stay text (a picture would reach out to a remote host), and only https
// links are kept (the URL opener refuses anything else); every other link stays text.
import MarkdownIt from 'markdown-it';
import type { StateCore, Token } from 'markdown-it';

type Md = InstanceType<typeof MarkdownIt>;

export function isSafeLink(url: string): boolean {
  return /^https:\/\/[^\s]/i.test(url.trim());
}

function escapeText(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

const TASK = /^\[([ xX])\][ \u00a0]/;

// "- [ ] text" and "- [x] text" become list items with a disabled check box.
function taskLists(md: Md): void {
  md.core.ruler.after('inline', 'task_lists', (state: StateCore) => {
    const tokens = state.tokens;
    for (let i = 2; i < tokens.length; i += 1) {
      const inline = tokens[i]!;
      if (inline.type !== 'inline' || tokens[i - 1]!.type !== 'paragraph_open' || tokens[i - 2]!.type !== 'list_item_open') continue;
      const first = inline.children?.[0];
      if (!first || first.type !== 'text') continue;
      const match = TASK.exec(first.content);
      if (!match) continue;
      first.content = first.content.slice(match[0].length);
      const box = new state.Token('html_inline', '', 0);
      box.content = match[1] === ' ' ? '<input type="checkbox" disabled> ' : '<input type="checkbox" checked disabled> ';
      inline.children!.unshift(box);
      tokens[i - 2]!.attrJoin('class', 'task-list-item');
    }
  });
}

function create(): Md {
  const md = new MarkdownIt('default', { html: false, linkify: true, typographer: false, breaks: false });
  md.validateLink = isSafeLink;
  md.linkify.set({ fuzzyLink: false, fuzzyEmail: false });
  taskLists(md);
  md.renderer.rules.image = (tokens: Token[], index: number) => {
    const token = tokens[index]!;
    return escapeText(`![${token.content}](${token.attrGet('src') ?? ''})`);
  };
  const link = md.renderer.rules.link_open;
  md.renderer.rules.link_open = (tokens, index, options, env, self) => {
    tokens[index]!.attrSet('rel', 'noopener noreferrer');
    tokens[index]!.attrSet('class', 'kt-md-link');
    return link ? link(tokens, index, options, env, self) : self.renderToken(tokens, index, options);
  };
  return md;
}

let instance: Md | null = null;

export function renderMarkdown(text: string): string {
  instance ??= create();
  return instance.render(text);
}
