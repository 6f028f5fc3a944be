import { bridge } from './bridge';
import { logger } from './logger';

// Mirrors the application log into this web view's console; the bridge strips ANSI escapes
// and picks the console method by level.
export async function attachConsole(): Promise<void> {
  const attach = bridge()?.attachConsole;
  if (typeof attach !== 'function') {
    logger.info('[init] attachConsole unavailable (dev mode)');
    return;
  }
  try {
    await attach();
    logger.info('[init] attachConsole: backend logs → devtools console');
  } catch {
    logger.info('[init] attachConsole unavailable (dev mode)');
  }
}
