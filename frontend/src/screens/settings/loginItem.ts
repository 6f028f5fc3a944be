import { shellOperation } from '../../shell/bridge';

// The login item's shell operations; the working `launchAtLogin` follows what they answer.
export function setLoginItem(enabled: boolean): Promise<unknown> {
  return shellOperation(enabled ? 'autostart.enable' : 'autostart.disable');
}

export async function isLoginItemEnabled(): Promise<unknown> {
  return shellOperation('autostart.is_enabled');
}
