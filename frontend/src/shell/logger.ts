import { bridge } from './bridge';

// Lines go straight to the shell's log facility, not through the invoke wrapper: logging a slow
// call must not itself be timed and logged. The page never writes to its own console.
export type LogLevel = 'error' | 'warn' | 'info' | 'debug' | 'trace';

// The caller's place in the bundle, from the stack: the frame after the logger's own three.
function callerLocation(): string | null {
  const stack = new Error().stack;
  if (!stack) return null;
  const frames = stack.split('\n').filter((line) => /:\d+:\d+\)?$/.test(line.trim()));
  const frame = frames[3] ?? frames[frames.length - 1];
  if (!frame) return null;
  const match = /\(?([^\s(]+:\d+:\d+)\)?$/.exec(frame.trim());
  return match?.[1] ?? null;
}

function send(level: LogLevel, message: string): void {
  const b = bridge();
  if (!b) return;
  try {
    void b.log(level, message, callerLocation()).catch(() => {});
  } catch {
    // A page without a working bridge has nowhere to log to.
  }
}

export const logger = {
  error: (message: string) => send('error', message),
  warn: (message: string) => send('warn', message),
  info: (message: string) => send('info', message),
  debug: (message: string) => send('debug', message),
  trace: (message: string) => send('trace', message),
};
