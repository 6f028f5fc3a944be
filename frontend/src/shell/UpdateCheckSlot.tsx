import type { ReactNode } from 'react';

// The place of the update-check context: until it lands it passes its children through.
export function UpdateCheckSlot({ children }: { children: ReactNode }) {
  return <>{children}</>;
}
