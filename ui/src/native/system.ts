// The system's file manager and browser, through the opener plugin.
import { invoke } from '.';

export async function reveal(path: string, logPrefix: string): Promise<boolean> {
  try {
    await invoke('plugin:opener|reveal_item_in_dir', { path });
    return true;
  } catch (err) {
    console.warn(logPrefix, err);
    return false;
  }
}

// Web links open in the system browser, never inside the player's page.
export async function open_url(url: string, logPrefix: string): Promise<boolean> {
  try {
    await invoke('plugin:opener|open_url', { url });
    return true;
  } catch (err) {
    console.warn(logPrefix, err);
    return false;
  }
}
