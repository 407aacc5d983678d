// What page start-up runs of the screens around the player that the page
// state's links do not already carry: ports the page hands in before it
// starts (page/ports.ts).
type Unsubscribe = () => void;

export interface PageParts {
  // Before anything is awaited.
  read_double_click_time(): Promise<void>;
  read_debug_log_state(): Promise<void>;

  // Stored preferences (after history's, the queue's and the seek bar's).
  load_torrent_prefs(): void;

  // The start screen's torrent list and announcements; reopening a torrent.
  load_torrent_rows(): Promise<void>;
  load_announcements(): Promise<void>;
  reopen_torrent_file(itemId: string): Promise<boolean>;

  // The window.
  load_window_prefs(): void;
  restore_window_geometry(): Promise<void>;
  apply_always_on_top(): Promise<void>;
  enter_fullscreen(): Promise<void>;
  // Maximised and fullscreen flags, the end of a fullscreen transition, the
  // zoom refit: runs on every resize of the window.
  on_window_resized(): void;
  // Remembering the geometry and the mini player's snap, from the window's
  // own move and resize events.
  follow_window_geometry(): Unsubscribe;

  // The tracks' and chapters' readers, on a loaded file.
  read_tracks(): Promise<void>;
  read_chapters(): Promise<void>;

  // The upscaling shaders' folder.
  set_shader_dir(dir: string): void;

  // Settings and updates.
  read_portable_state(): Promise<unknown>;
  check_for_update(): Promise<unknown>;

  // The chrome.
  install_key_handler(): Unsubscribe;
  install_tooltip_handlers(): Unsubscribe;
  show_chrome(): void;
  hide_tooltip(): void;
  end_wheel_gesture(): void;
}

export const parts = {} as PageParts;

export function wire_parts(ports: PageParts): void {
  Object.assign(parts, ports);
}

export { scripts } from '../player/mpv_scripts';
