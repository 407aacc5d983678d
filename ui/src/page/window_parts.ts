// Where the window modes, the chrome's visibility, the curtain and the input
// plug into the page.
import { provide_local_ops } from '../facade/facade';
import { titleBarHooks } from '../controls/TitleBar';
import { ops } from '../ops/ops';
import { links } from '../page_state/links';
import { playback } from '../ops/playback';
import { parts } from './page_parts';
import { input_start, inputHooks, read_double_click_time } from './input_handlers';
import { reclamp_zoom, zoom_reset } from '../input/zoom';
import { before_switch, curtain_start, reset_curtain } from '../window/curtain';
import {
  apply_always_on_top,
  enter_fullscreen,
  follow_window_geometry,
  leave_mini,
  on_window_resized,
  rerun_window_fit,
  restore_window_geometry,
  set_window_fit,
  size_from_video,
  title_bar_press,
  toggle_fullscreen,
  toggle_mini,
  toggle_window_pref,
  WindowModes,
} from '../window/modes';
import { win } from '../window/native';
import { load_window_prefs } from '../window/prefs';
import { reveal_chrome, unsteady, visibility_start } from '../window/visibility';
import { hide_tooltip, install_tooltip_handlers } from '../window/tooltips';

export function window_parts_start(): () => void {
  curtain_start();
  let stopVisibility: (() => void) | null = null;
  Object.assign(parts, {
    read_double_click_time,
    load_window_prefs,
    restore_window_geometry,
    apply_always_on_top,
    enter_fullscreen,
    on_window_resized: () => {
      on_window_resized();
      reclamp_zoom();
    },
    follow_window_geometry,
    install_key_handler: () => {
      const stopInput = input_start();
      stopVisibility = visibility_start();
      return () => {
        stopInput();
        stopVisibility?.();
      };
    },
    show_chrome: () => reveal_chrome(),
    install_tooltip_handlers,
    hide_tooltip,
    end_wheel_gesture: () => inputHooks.fingers_up(),
  });
  Object.assign(links, {
    windowSteady: () => !unsteady.value,
    rerunWindowFit: rerun_window_fit,
    leaveMini: leave_mini,
    resetZoomQuietly: () => zoom_reset(true),
  });
  provide_local_ops({ close_curtain: before_switch });
  Object.assign(ops, {
    toggleMini: () => void toggle_mini(),
    toggleWindowPref: (p: 'remember' | 'ontop' | 'snap') =>
      toggle_window_pref(p === 'ontop' ? 'alwaysOnTop' : p === 'snap' ? 'snapMini' : 'remember'),
    setWindowFit: (m: 'off' | 'aspect' | 'size') => set_window_fit(m === 'off' ? 'free' : m === 'aspect' ? 'shape' : 'size'),
    sizeFromVideo: (f: number) => void size_from_video(f),
  });
  Object.assign(playback, {
    toggleFullscreen: () => void toggle_fullscreen(),
    minimize: () => void win.minimize().catch(() => undefined),
    close: () => void win.close().catch(() => undefined),
  });
  titleBarHooks.press = title_bar_press;
  return () => {
    reset_curtain();
    WindowModes.gliding.value = false;
  };
}
