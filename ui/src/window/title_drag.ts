// The title bar's press: a drag moves the window, a double press goes to
// fullscreen or maximises; the borders resize.
import { chrome } from '../page_state/links';
import { PlayerStore } from '../player/store';
import { win } from './native';
import { enter_fullscreen, exit_fullscreen } from './fullscreen';
import { unexpected } from '../player/unexpected';

export function title_bar_press(e: MouseEvent): void {
  if (e.button !== 0) return;
  if (e.detail >= 2) {
    if (chrome.fullscreen.value) void exit_fullscreen();
    else if (PlayerStore.hasFile.value && !chrome.isMaximized.value) void enter_fullscreen();
    else void win.toggleMaximize().catch(unexpected('window/title_drag: win.toggleMaximize'));
    return;
  }
  if (!chrome.fullscreen.value) void win.startDragging().catch(unexpected('window/title_drag: win.startDragging'));
}

export function start_resize(direction: string): void {
  void win.startResizeDragging(direction).catch(unexpected('window/title_drag: win.startResizeDragging'));
}

