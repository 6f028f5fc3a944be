import type { ReactNode } from 'react';
import { UpdateCheckProvider } from '../screens/update/updateCheck';

// The root slot of the update-check context, present in every window.
export function UpdateCheckSlot({ children }: { children: ReactNode }) {
  return <UpdateCheckProvider>{children}</UpdateCheckProvider>;
}
