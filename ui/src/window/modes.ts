// The page owns the main window's shape and place; each idea has its own
// module: the fit to the video and its lock (fit.ts), the remembered geometry
// (geometry.ts), the mini player and its snap (mini.ts), fullscreen behind
// the veil (fullscreen.ts) and the title bar's drag (title_drag.ts). Here:
// the window preferences' toggles and what follows the window while the page
// runs.
import { effect } from '@preact/signals';
import { listen } from '../native';
import { chrome } from '../page_state/links';
import { PageState } from '../page_state/routing';
import { toast } from '../player/toast';
import { t } from '../i18n/locale';
import { windowState } from '../ops/ops';
import { fit_mode, update_window_prefs, WindowPrefsStore } from './prefs';
import { cancel_fit, reset_fit, rerun_window_fit, videoShape } from './fit';
import { apply_always_on_top, cancel_geometry_save, save_geometry, save_geometry_later } from './geometry';
import { cancel_snap, reset_mini, snap_after_move, snap_now } from './mini';
import { reset_fullscreen } from './fullscreen';
import { reset_shared, size_owned, WindowModes } from './mode_state';

export { WindowModes } from './mode_state';
export { rerun_window_fit, set_window_fit, size_from_video, videoShape } from './fit';
export { apply_always_on_top, restore_window_geometry } from './geometry';
export { leave_mini, toggle_mini } from './mini';
export { enter_fullscreen, exit_fullscreen, on_window_resized, toggle_fullscreen, wire_fullscreen } from './fullscreen';
export { start_resize, title_bar_press } from './title_drag';

export type WindowPrefName = 'remember' | 'alwaysOnTop' | 'snapMini';

export function toggle_window_pref(name: WindowPrefName): void {
  const on = !WindowPrefsStore.value[name];
  update_window_prefs({ [name]: on });
  if (name === 'snapMini') {
    if (on) void snap_now();
    toast(t(on ? 'osd.snap_on' : 'osd.snap_off'));
  } else if (name === 'alwaysOnTop') {
    void apply_always_on_top();
    toast(t(on ? 'osd.ontop_on' : 'osd.ontop_off'));
  } else {
    if (on) void save_geometry();
    toast(t(on ? 'osd.remember_on' : 'osd.remember_off'));
  }
}

export function follow_window_geometry(): () => void {
  const stops = [
    listen('halvane://window-moved', () => {
      save_geometry_later();
      snap_after_move();
    }),
    // Whatever changes the fit's inputs runs it again.
    effect(() => {
      void WindowPrefsStore.value.fitToVideo;
      void WindowPrefsStore.value.videoSize;
      void videoShape.value;
      void PageState.showEmpty.value;
      void chrome.sheetOpen.value;
      void size_owned();
      void WindowModes.mini.value;
      rerun_window_fit();
    }),
    effect(() => {
      windowState.fullscreen.value = chrome.fullscreen.value;
      windowState.remember.value = WindowPrefsStore.value.remember;
      windowState.ontop.value = WindowPrefsStore.value.alwaysOnTop;
      windowState.snap.value = WindowPrefsStore.value.snapMini;
      const m = fit_mode();
      windowState.fit.value = m === 'free' ? 'off' : m === 'shape' ? 'aspect' : 'size';
    }),
  ];
  return () => {
    for (const s of stops) s();
    cancel_fit();
    cancel_snap();
    cancel_geometry_save();
  };
}

// Tests start from fresh state.
export function reset_window_modes(): void {
  reset_fit();
  reset_mini();
  cancel_geometry_save();
  reset_fullscreen();
  reset_shared();
  WindowModes.gliding.value = false;
  WindowModes.mini.value = false;
}
