import { invokeCommand } from './bridge';
import { logger } from './logger';

// Calls of this length or more are logged, so slow commands show up in the application log.
export const SLOW_INVOKE_MS = 16;

// The one way every command is invoked: timed, never retried, failures passed on unchanged.
export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  const started = performance.now();
  try {
    return (await invokeCommand(command, args ?? {})) as T;
  } finally {
    const took = Math.round(performance.now() - started);
    if (took >= SLOW_INVOKE_MS) logger.debug(`slow invoke: ${command} took ${took} ms`);
  }
}
