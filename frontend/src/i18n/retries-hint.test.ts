// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { resourcesOf } from './index';

// The provider card's retry hint names the failures a retry is made for: a refused connection
// is never retried, so "network" alone would promise what the client does not do.
const HINTS: [string, string][] = [
  ['ru', 'Сколько раз повторить запрос, если ответ не пришёл вовремя или сервер перегружен (HTTP 408, 409, 425, 429, 500, 502–504). Отказ в подключении и ошибки конфигурации не повторяются.'],
  ['en', 'How many times to retry a request when the answer does not come in time or the server is overloaded (HTTP 408, 409, 425, 429, 500, 502–504). A refused connection and configuration errors are not retried.'],
];

describe('retry hint', () => {
  it.each(HINTS)('%s names which failures are retried', (language, hint) => {
    const ai = (resourcesOf(language).settings as Record<string, Record<string, unknown>>).ai!;
    expect(ai.max_retries_sub).toBe(hint);
  });
});
