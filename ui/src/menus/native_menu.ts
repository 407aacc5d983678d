// The native menu's ids, mapped to the context menu's operations (nothing
// sends them on this system; the page still listens).
import { listen } from '../native';
import { open_link_dialog } from './dialogs';
import { PlayerStore } from '../player/store';
import { playback } from '../ops/playback';
import { open_settings_at, toggle_info } from '../page_state/ui_store';
import { ops } from '../ops/ops';

export const NATIVE_MENU: Record<string, () => void> = {
  settings: () => open_settings_at(null),
  open: () => ops.openFileDialog(),
  open_link: () => open_link_dialog(),
  info: () => toggle_info(),
  mini: () => ops.toggleMini(),
  chapter_prev: () => playback.stepChapter(-1),
  chapter_next: () => playback.stepChapter(1),
  reveal: () => {
    const p = PlayerStore.filePath.value;
    if (p) ops.reveal(p);
  },
  fullscreen: () => playback.toggleFullscreen(),
  win_remember: () => ops.toggleWindowPref('remember'),
  win_fit: () => ops.setWindowFit('aspect'),
  win_video_size: () => ops.setWindowFit('size'),
  win_ontop: () => ops.toggleWindowPref('ontop'),
  win_snap: () => ops.toggleWindowPref('snap'),
  win_size_50: () => ops.sizeFromVideo(0.5),
  win_size_100: () => ops.sizeFromVideo(1),
  win_size_200: () => ops.sizeFromVideo(2),
};

export function native_menu_start(): () => void {
  return listen<unknown>('halvane://menu', (id) => {
    if (typeof id === 'string' && Object.prototype.hasOwnProperty.call(NATIVE_MENU, id)) NATIVE_MENU[id]!();
  });
}
