// The window's remembered geometry and always-on-top, and the one
// move-and-resize request the other modes place the window with.
import { win, outer_rect, type Area } from './native';
import { invoke } from '../native';
import { update_window_prefs, WindowPrefsStore } from './prefs';
import { size_owned, sleep, WindowModes } from './mode_state';
import { unexpected } from '../player/unexpected';

const st = {
  geometryTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};

export async function save_geometry(): Promise<void> {
  const p = WindowPrefsStore.value;
  if (!p.remember || WindowModes.mini.value || size_owned()) return;
  const r = await outer_rect();
  if (!r || r.w < 100 || r.h < 100) return;
  update_window_prefs({ geometry: { x: r.x, y: r.y, w: r.w, h: r.h } });
}

export function save_geometry_now(): void {
  if (WindowPrefsStore.value.remember) void save_geometry();
}

export function save_geometry_later(): void {
  clearTimeout(st.geometryTimer);
  st.geometryTimer = setTimeout(() => void save_geometry(), 400);
}

// One move-and-resize request: between a separate resize and move the
// window manager would place an in-between rectangle, and each one it
// reports can reach GTK after the next and be laid out again.
export async function place_outer(rect: Area): Promise<void> {
  const moved = await invoke('window_frame_glide', { x: rect.x, y: rect.y, width: rect.w, height: rect.h, ms: 0 }).catch(
    unexpected('window/geometry: invoke window_frame_glide', false),
  );
  if (moved) return;
  const [inner, outer] = await Promise.all([win.innerSize(), outer_rect()]);
  const fw = outer ? Math.max(0, outer.w - inner.width) : 0;
  const fh = outer ? Math.max(0, outer.h - inner.height) : 0;
  await win.setSize(Math.max(1, rect.w - fw), Math.max(1, rect.h - fh));
  await win.setPosition(rect.x, rect.y);
}

export async function restore_window_geometry(): Promise<void> {
  const p = WindowPrefsStore.value;
  if (!p.remember || !p.geometry) return;
  const g = p.geometry;
  const [inner, outer] = await Promise.all([win.innerSize(), outer_rect()]);
  const w = Math.max(1, g.w - (outer ? Math.max(0, outer.w - inner.width) : 0));
  const h = Math.max(1, g.h - (outer ? Math.max(0, outer.h - inner.height) : 0));
  await win.setSize(w, h);
  await win.setPosition(g.x, g.y);
  const end = Date.now() + 400;
  while (Date.now() < end) {
    const d = window.devicePixelRatio || 1;
    if (Math.abs(window.innerWidth * d - w) <= 4 * d && Math.abs(window.innerHeight * d - h) <= 48 * d) break;
    await sleep(20);
  }
}

export async function apply_always_on_top(): Promise<void> {
  if (WindowModes.mini.value) return;
  await win.setAlwaysOnTop(WindowPrefsStore.value.alwaysOnTop).catch(unexpected('window/geometry: win.setAlwaysOnTop'));
}


export function cancel_geometry_save(): void {
  clearTimeout(st.geometryTimer);
}
