// The factory reset as the general tab runs it. The frame's saving is suspended before anything
// else: a pending automatic save, or the save that removing the content runs, would otherwise
// write the old settings back over the reset ones.
import { reset_all_settings } from '../../../shell/commands';
import { errorText } from '../../../shell/errorText';
import { logger } from '../../../shell/logger';
import { setLoginItem } from '../loginItem';

// The page's reload, apart so tests can watch it.
export const page = { reload: () => window.location.reload() };

export async function resetAllSettings(suspendSaving: () => Promise<void>, resumeSaving: () => void): Promise<boolean> {
  // A save already sent must reach the store before the reset, not after it.
  await suspendSaving();
  try {
    await setLoginItem(false);
    await reset_all_settings();
  } catch (e) {
    logger.error(`Failed to reset settings: ${errorText(e)}`);
    resumeSaving();
    return false;
  }
  page.reload();
  return true;
}
