import { useMemo, type MouseEvent } from 'react';
import { shellOperation } from '../shell/bridge';
import { errorText } from '../shell/errorText';
import { logger } from '../shell/logger';
import { isSafeLink, renderMarkdown } from '../lib/markdown';

// Opens a link of the notes in the default browser; the page itself never navigates.
function follow(event: MouseEvent<HTMLElement>): void {
  const target = event.target instanceof Element ? event.target.closest('a') : null;
  if (!target) return;
  event.preventDefault();
  const url = target.getAttribute('href') ?? '';
  if (!isSafeLink(url)) return;
  shellOperation('opener.open_url', { url }).catch((e: unknown) => logger.warn(`updater: failed to open link: ${errorText(e)}`));
}

// The one place of the front end that sets HTML: the renderer's output over outside text, which
// keeps no markup of the text's own (see lib/markdown).
export function Markdown({ text }: { text: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div className="kt-markdown" onClick={follow} onAuxClick={follow} dangerouslySetInnerHTML={{ __html: html }} />;
}
