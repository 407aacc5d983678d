// The mini player: a small window kept on top in a corner of the screen,
// snapped to the nearest corner after a move when the preference says so.
import { invoke } from '../native';
import { chrome } from '../page_state/links';
import { PlayerStore } from '../player/store';
import { ease_out_cubic, mini_size, snap_position } from './fit_math';
import { outer_rect, win, type Area } from './native';
import { WindowPrefsStore } from './prefs';
import { exit_fullscreen } from './fullscreen';
import { place_outer } from './geometry';
import { MIN, MINI_MIN, PAD, shared, WindowModes } from './mode_state';
import { unexpected } from '../player/unexpected';

const st = {
  miniSaved: null as { rect: Area; onTop: boolean } | null,
  snapGen: 0,
  snapTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};

export async function toggle_mini(): Promise<void> {
  st.snapGen++;
  shared.appliedLock = null;
  if (WindowModes.mini.value) return leave_mini();
  shared.miniChanging = true;
  try {
    if (chrome.fullscreen.value) await exit_fullscreen();
    const outer = await outer_rect();
    if (!outer) throw new Error('the window has no rectangle');
    const s = await win.scaleFactor();
    const size = mini_size(s, PlayerStore.videoW.value, PlayerStore.videoH.value);
    await win.setMinSize(MINI_MIN.w, MINI_MIN.h);
    await invoke('window_shape_lock', { width: 0, height: 0 }).catch(unexpected('window/mini: invoke window_shape_lock'));
    const mon = await win.currentMonitor().catch(unexpected('window/mini: win.currentMonitor', null));
    if (mon)
      await place_outer({ x: mon.work.x + mon.work.w - size.w - PAD * s, y: mon.work.y + mon.work.h - size.h - PAD * s, w: size.w, h: size.h });
    else await win.setSize(size.w, size.h);
    await win.setAlwaysOnTop(true);
    st.miniSaved = { rect: outer, onTop: WindowPrefsStore.value.alwaysOnTop };
    WindowModes.mini.value = true;
  } catch (err) {
    console.error('entering mini failed:', err);
    await win.setMinSize(MIN.w, MIN.h).catch(unexpected('window/mini: win.setMinSize'));
  } finally {
    shared.miniChanging = false;
  }
}

export async function leave_mini(): Promise<void> {
  st.snapGen++;
  shared.appliedLock = null;
  if (!WindowModes.mini.value) return;
  const saved = st.miniSaved;
  shared.miniChanging = true;
  try {
    // The shape lock goes first and the larger minimum last: either one
    // applied to the small window would make the window manager resize it.
    await invoke('window_shape_lock', { width: 0, height: 0 }).catch(unexpected('window/mini: invoke window_shape_lock'));
    if (saved) {
      await place_outer(saved.rect);
      await win.setAlwaysOnTop(saved.onTop);
    }
    await win.setMinSize(MIN.w, MIN.h);
  } catch (err) {
    console.error('leaving mini failed:', err);
  }
  st.miniSaved = null;
  WindowModes.mini.value = false;
  shared.miniChanging = false;
  st.snapGen++;
}

const may_snap = (): boolean => WindowModes.mini.value && WindowPrefsStore.value.snapMini && !shared.miniChanging;

export async function snap_now(): Promise<void> {
  if (!may_snap()) return;
  const gen = ++st.snapGen;
  try {
    const [r, s, mon] = await Promise.all([outer_rect(), win.scaleFactor(), win.currentMonitor()]);
    if (!r || !mon || gen !== st.snapGen) return;
    const to = snap_position(r, { w: r.w, h: r.h }, mon.work, s);
    if (to.x === r.x && to.y === r.y) return;
    const dx = to.x - r.x, dy = to.y - r.y;
    if (Math.abs(dx) < 3 && Math.abs(dy) < 3) {
      await win.setPosition(to.x, to.y);
      return;
    }
    const start = performance.now();
    for (;;) {
      await new Promise<void>((res) => requestAnimationFrame(() => res()));
      if (gen !== st.snapGen || !may_snap()) return;
      const p = Math.min(1, (performance.now() - start) / 190);
      const e = ease_out_cubic(p);
      await win.setPosition(r.x + dx * e, r.y + dy * e);
      if (p >= 1) return;
    }
  } catch (err) {
    console.error('mini snap failed:', err);
  }
}

// After a move: wait for the button to be let go, then snap.
export function snap_after_move(): void {
  if (!may_snap()) return;
  clearTimeout(st.snapTimer);
  const check = () => {
    st.snapTimer = setTimeout(() => {
      void invoke('primary_button_down')
        .catch(unexpected('window/mini: invoke primary_button_down', false))
        .then((down) => (down ? check() : void snap_now()));
    }, 60);
  };
  check();
}


export function cancel_snap(): void {
  clearTimeout(st.snapTimer);
}

export function reset_mini(): void {
  cancel_snap();
  Object.assign(st, { miniSaved: null, snapGen: 0 });
}
