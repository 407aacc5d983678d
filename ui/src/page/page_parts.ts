// What page start-up runs of the screens around the player that the page
// state's links do not already carry. The start's own layer fills each entry:
// here with the owner's function, or when that owner's screens start (one
// line: `parts.x = fn`); an entry nobody set yet does nothing and answers its
// neutral value, so the player starts and plays with any of them missing.
import { portable_sync } from '../about/portable';
import { load_debug_log_state } from '../report/verbose';
import { check } from '../update/update';

type Unsubscribe = () => void;

export const parts = {
  // Before anything is awaited.
  hand_frame_step_hooks: (): void => {},
  read_double_click_time: async (): Promise<void> => {},
  install_input_tracker: (): Unsubscribe | void => {},
  deep_link_intake: async (): Promise<void> => {},
  read_debug_log_state: load_debug_log_state,

  // Stored preferences (after history's, the queue's and the seek bar's).
  load_seek_prefs: (): void => {},
  load_torrent_prefs: (): void => {},

  // The start screen's torrent list and announcements; reopening a torrent.
  load_torrent_rows: async (): Promise<void> => {},
  load_announcements: async (): Promise<void> => {},
  reopen_torrent_file: async (_itemId: string): Promise<boolean> => false,

  // The window.
  load_window_prefs: (): void => {},
  restore_window_geometry: async (): Promise<void> => {},
  apply_always_on_top: async (): Promise<void> => {},
  enter_fullscreen: async (): Promise<void> => {},
  // Maximised and fullscreen flags, the end of a fullscreen transition, the
  // zoom refit: runs on every resize of the window.
  on_window_resized: (): void => {},
  // Remembering the geometry and the mini player's snap, from the window's
  // own move and resize events.
  follow_window_geometry: (): Unsubscribe | void => {},

  // The upscaling shaders' folder.
  set_shader_dir: (_dir: string): void => {},

  // Settings and updates.
  read_portable_state: portable_sync,
  check_for_update: check,

  // The chrome.
  install_key_handler: (): Unsubscribe | void => {},
  install_tooltip_handlers: (): Unsubscribe | void => {},
  show_chrome: (): void => {},
  menu_action: (_id: string): void => {},
  hide_tooltip: (): void => {},
  end_wheel_gesture: (): void => {},
  cancel_title_update: (): void => {},
};

export type PageParts = typeof parts;

export { scripts } from '../player/mpv_scripts';
