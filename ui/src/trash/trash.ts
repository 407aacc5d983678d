// Moving the playing file to the trash: mpv lets go of it first (the next
// file plays), then the native side releases its decoder and moves it.
import { t } from '../i18n/locale';
import { invoke } from '../native';
import { cancel_advance } from '../endcard/endcard';
import { gate_action } from '../facade/facade';
import { forget_item } from '../history/recent';
import { base_name, is_link } from '../player/format';
import { mpv_command } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { unexpected } from '../player/unexpected';

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

export function is_local_file(path: string): boolean {
  if (is_link(path)) return false;
  if (/^[a-z]:[\\/]/i.test(path) || path.startsWith('\\\\')) return true;
  if (SCHEME.test(path)) return false;
  return path.startsWith('/');
}

let running = false;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function trash_playing_file(): Promise<void> {
  const path = PlayerStore.hasFile.value ? PlayerStore.filePath.value : null;
  if (!path) return;
  // The menu entry refuses what the key refuses: casting, a room.
  if (gate_action('trash_file')) return;
  if (!is_local_file(path)) {
    toast(t('trash.not_local_win'));
    return;
  }
  if (running) return;
  running = true;
  const name = base_name(path);
  try {
    toast(t('trash.busy_win'), { sticky: true });
    cancel_advance();
    await mpv_command('playlist-remove', ['current']).catch(unexpected('trash/trash: mpv_command playlist-remove'));
    for (let waited = 0; PlayerStore.filePath.value === path && waited < 3000; waited += 50) await sleep(50);
    let error: unknown = null;
    for (let attempt = 0; attempt < 5; attempt++) {
      try {
        await invoke('trash_file', { path });
        error = null;
        break;
      } catch (err) {
        error = err;
        if (attempt < 4) await sleep(200);
      }
    }
    if (error === null) {
      forget_item(path);
      toast(t('trash.done_win'), { sub: name });
    } else {
      console.error('trash failed:', error);
      toast(t('trash.failed_win'), { sub: name });
    }
  } finally {
    running = false;
  }
}
