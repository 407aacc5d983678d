// The page owns the main window's shape and place: the fit to the video and
// its glide, the shape lock, the mini player with its snap, the remembered
// geometry, always-on-top and fullscreen behind the veil.
import { computed, effect, signal } from '@preact/signals';
import { invoke, listen } from '../native';
import { chrome } from '../page_state/links';
import { PageState } from '../page_state/routing';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { windowState } from '../ops/ops';
import { ease_out_cubic, fit_box, min_box, mini_size, place_box, snap_position, video_shape, type Shape } from './fit_math';
import { outer_rect, win, type Area } from './native';
import { fit_mode, update_window_prefs, WindowPrefsStore, type FitMode } from './prefs';
import { curtain_settled } from './curtain';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

const MIN = { w: 480, h: 320 };
const MINI_MIN = { w: 240, h: 135 };
const PAD = 24;

export const WindowModes = {
  gliding: signal(false),
  mini: windowState.mini,
};

const st = {
  glides: 0,
  lastFit: null as { w: number; h: number; area: number } | null,
  lastFittedKey: null as string | null,
  appliedLock: null as string | null,
  fitGen: 0,
  fitTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  retryTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  miniSaved: null as { rect: Area; onTop: boolean } | null,
  // Entering or leaving the mini player moves the window: no snap then.
  miniChanging: false,
  snapGen: 0,
  snapTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  geometryTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  veilTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  lastShape: null as { path: string; shape: Shape } | null,
};

const reduced_motion = (): boolean =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
const size_owned = (): boolean => chrome.fullscreen.value || chrome.isMaximized.value;

// The video's shape, or the last one of this path while the new one is not known.
export const videoShape = computed<Shape | null>(() => {
  const s = PlayerStore;
  const d = s.decoded.value;
  const shape = video_shape({
    videoCrop: s.videoCrop.value,
    videoW: s.videoW.value,
    videoH: s.videoH.value,
    rotate: s.voRotate.value,
    sourceTransfer: s.sourceTransfer.value,
    dw: d.dw,
    dh: d.dh,
  });
  const path = s.filePath.value;
  if (shape && path) st.lastShape = { path, shape };
  if (!shape && path && st.lastShape?.path === path) return st.lastShape.shape;
  return shape;
});

interface Metrics {
  s: number;
  inner: { w: number; h: number };
  outer: Area;
  frame: { w: number; h: number };
  work: Area | null;
  room: Shape | null;
}

async function metrics(): Promise<Metrics> {
  const [s, inner, outer, mon] = await Promise.all([
    win.scaleFactor(),
    win.innerSize(),
    outer_rect(),
    win.currentMonitor().catch(unexpected('window/modes: win.currentMonitor', null)),
  ]);
  if (!outer) throw new Error('the window has no rectangle');
  const frame = { w: Math.max(0, outer.w - inner.width), h: Math.max(0, outer.h - inner.height) };
  const pad = PAD * s;
  const work = mon?.work ?? null;
  const room = work ? { w: work.w - 2 * pad - frame.w, h: work.h - 2 * pad - frame.h } : null;
  return { s, inner: { w: inner.width, h: inner.height }, outer, frame, work, room };
}

// A lock applied before a fit would hold the window manager to the old shape.
async function release_lock(): Promise<void> {
  if (st.appliedLock === null) return;
  st.appliedLock = null;
  await invoke('window_shape_lock', { width: 0, height: 0 }).catch(unexpected('window/modes: invoke window_shape_lock'));
}

type FitResult = 'away' | 'done' | 'stale' | 'failed';

async function fit_to_shape(shape: Shape, scale: number | null, announce: boolean, gen: number): Promise<FitResult> {
  try {
    if (WindowModes.mini.value || size_owned()) return 'away';
    const m = await metrics();
    if (gen !== st.fitGen) return 'stale';
    const min = { w: MIN.w * m.s, h: MIN.h * m.s };
    let area: number;
    if (scale !== null) area = shape.w * scale * (shape.h * scale);
    else if (
      st.lastFit &&
      (st.glides > 0 || (Math.abs(m.inner.w - st.lastFit.w) <= 2 && Math.abs(m.inner.h - st.lastFit.h) <= 2))
    )
      area = st.lastFit.area;
    else area = m.inner.w * m.inner.h;
    const box = fit_box({ shape, area, room: m.room, min });
    const rect = place_box({ w: box.w + m.frame.w, h: box.h + m.frame.h }, m.outer, m.work, PAD * m.s);
    await win.setMinSize(MIN.w, MIN.h).catch(unexpected('window/modes: win.setMinSize'));
    await release_lock();
    st.lastFit = { w: box.w, h: box.h, area: scale !== null ? box.w * box.h : area };
    st.lastFittedKey = shape_key(shape);
    st.glides++;
    WindowModes.gliding.value = true;
    const ms = reduced_motion() ? 0 : 240;
    if (announce) curtain_settled(ms);
    try {
      const moved = await invoke('window_frame_glide', { x: rect.x, y: rect.y, width: rect.w, height: rect.h, ms }).catch(
        unexpected('window/modes: invoke window_frame_glide', false),
      );
      if (!moved && gen === st.fitGen) {
        await win.setSize(rect.w - m.frame.w, rect.h - m.frame.h);
        await win.setPosition(rect.x, rect.y);
      }
    } finally {
      st.glides--;
      if (st.glides === 0) WindowModes.gliding.value = false;
    }
    if (gen !== st.fitGen) return 'stale';
    save_geometry_now();
    return 'done';
  } catch (err) {
    console.error('fitToShape failed:', err);
    return 'failed';
  }
}

function shape_key(shape: Shape): string {
  return `${shape.w}x${shape.h}${fit_mode() === 'size' ? ':native' : ''}`;
}

async function apply_lock(shape: Shape | null): Promise<void> {
  const mini = WindowModes.mini.value;
  let min = mini ? MINI_MIN : MIN;
  let lock = shape;
  if (shape && !mini) {
    try {
      const m = await metrics();
      const mb = min_box(shape.w / shape.h, min.w, min.h);
      if (!m.room || (mb.w <= m.room.w / m.s && mb.h <= m.room.h / m.s)) min = mb;
      else lock = null;
    } catch {
      // without metrics the plain minimum holds
    }
  }
  const key = `${lock ? `${lock.w}x${lock.h}` : 'free'}|${min.w}x${min.h}`;
  if (key === st.appliedLock || st.miniChanging || mini !== WindowModes.mini.value) return;
  await win.setMinSize(min.w, min.h).catch(unexpected('window/modes: win.setMinSize'));
  await invoke('window_shape_lock', { width: lock?.w ?? 0, height: lock?.h ?? 0 }).catch(unexpected('window/modes: invoke window_shape_lock'));
  st.appliedLock = key;
}

async function fit(fitShape: Shape | null, lockShape: Shape | null, hasShape: boolean, tries = 0): Promise<void> {
  const gen = ++st.fitGen;
  // The mini player sets its own size and minimum; the change of its flag
  // runs the fit again.
  if (st.miniChanging) return;
  clearTimeout(st.retryTimer);
  let glided = false;
  if (fitShape && shape_key(fitShape) !== st.lastFittedKey) {
    const r = await fit_to_shape(fitShape, fit_mode() === 'size' ? 1 : null, true, gen);
    if (r === 'stale') return;
    glided = r === 'done';
    if (r === 'away' && !WindowModes.mini.value && !size_owned() && tries < 12)
      st.retryTimer = setTimeout(() => void fit(fitShape, lockShape, hasShape, tries + 1), 250);
  }
  if (gen !== st.fitGen) return;
  if (hasShape && !glided) curtain_settled(0);
  await apply_lock(lockShape);
}

export function rerun_window_fit(): void {
  clearTimeout(st.fitTimer);
  st.fitTimer = setTimeout(() => {
    const resting = PageState.showEmpty.value && !PlayerStore.hasFile.value;
    if (resting) st.lastFittedKey = null;
    const shape = resting ? null : videoShape.value;
    // The window keeps its shape and place under an open dialog (the next
    // file of a folder would move the dialog away from the pointer); the
    // fit follows when the dialog closes.
    if (chrome.sheetOpen.value && shape !== null) {
      curtain_settled(0);
      return;
    }
    const fitShape = WindowPrefsStore.value.fitToVideo ? shape : null;
    void fit(fitShape, fitShape, shape !== null);
  }, 40);
}

export async function size_from_video(scale: number): Promise<void> {
  const shape = videoShape.value;
  if (!shape) return;
  if (WindowModes.mini.value) await leave_mini();
  const gen = ++st.fitGen;
  if ((await fit_to_shape(shape, scale, false, gen)) === 'done')
    await apply_lock(WindowPrefsStore.value.fitToVideo ? shape : null);
}

export function set_window_fit(mode: FitMode): void {
  if (mode === 'size' && WindowModes.mini.value) void leave_mini();
  if (mode === fit_mode()) {
    if (mode !== 'size') return;
    st.lastFittedKey = null;
    rerun_window_fit();
    toast(t('osd.window_fit_size'));
    return;
  }
  update_window_prefs({ fitToVideo: mode !== 'free', videoSize: mode === 'size' });
  st.lastFittedKey = null;
  toast(t(mode === 'free' ? 'osd.window_fit_free' : mode === 'shape' ? 'osd.window_fit_shape' : 'osd.window_fit_size'));
}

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

// ---- geometry ----

async function save_geometry(): Promise<void> {
  const p = WindowPrefsStore.value;
  if (!p.remember || WindowModes.mini.value || size_owned()) return;
  const r = await outer_rect();
  if (!r || r.w < 100 || r.h < 100) return;
  update_window_prefs({ geometry: { x: r.x, y: r.y, w: r.w, h: r.h } });
}

function save_geometry_now(): void {
  if (WindowPrefsStore.value.remember) void save_geometry();
}

function save_geometry_later(): void {
  clearTimeout(st.geometryTimer);
  st.geometryTimer = setTimeout(() => void save_geometry(), 400);
}

// One move-and-resize request: between a separate resize and move the
// window manager would place an in-between rectangle, and each one it
// reports can reach GTK after the next and be laid out again.
async function place_outer(rect: Area): Promise<void> {
  const moved = await invoke('window_frame_glide', { x: rect.x, y: rect.y, width: rect.w, height: rect.h, ms: 0 }).catch(
    unexpected('window/modes: invoke window_frame_glide', false),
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
  await win.setAlwaysOnTop(WindowPrefsStore.value.alwaysOnTop).catch(unexpected('window/modes: win.setAlwaysOnTop'));
}

// ---- the mini player ----

export async function toggle_mini(): Promise<void> {
  st.snapGen++;
  st.appliedLock = null;
  if (WindowModes.mini.value) return leave_mini();
  st.miniChanging = true;
  try {
    if (chrome.fullscreen.value) await exit_fullscreen();
    const outer = await outer_rect();
    if (!outer) throw new Error('the window has no rectangle');
    const s = await win.scaleFactor();
    const size = mini_size(s, PlayerStore.videoW.value, PlayerStore.videoH.value);
    await win.setMinSize(MINI_MIN.w, MINI_MIN.h);
    await invoke('window_shape_lock', { width: 0, height: 0 }).catch(unexpected('window/modes: invoke window_shape_lock'));
    const mon = await win.currentMonitor().catch(unexpected('window/modes: win.currentMonitor', null));
    if (mon)
      await place_outer({ x: mon.work.x + mon.work.w - size.w - PAD * s, y: mon.work.y + mon.work.h - size.h - PAD * s, w: size.w, h: size.h });
    else await win.setSize(size.w, size.h);
    await win.setAlwaysOnTop(true);
    st.miniSaved = { rect: outer, onTop: WindowPrefsStore.value.alwaysOnTop };
    WindowModes.mini.value = true;
  } catch (err) {
    console.error('entering mini failed:', err);
    await win.setMinSize(MIN.w, MIN.h).catch(unexpected('window/modes: win.setMinSize'));
  } finally {
    st.miniChanging = false;
  }
}

export async function leave_mini(): Promise<void> {
  st.snapGen++;
  st.appliedLock = null;
  if (!WindowModes.mini.value) return;
  const saved = st.miniSaved;
  st.miniChanging = true;
  try {
    // The shape lock goes first and the larger minimum last: either one
    // applied to the small window would make the window manager resize it.
    await invoke('window_shape_lock', { width: 0, height: 0 }).catch(unexpected('window/modes: invoke window_shape_lock'));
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
  st.miniChanging = false;
  st.snapGen++;
}

const may_snap = (): boolean => WindowModes.mini.value && WindowPrefsStore.value.snapMini && !st.miniChanging;

async function snap_now(): Promise<void> {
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
function snap_after_move(): void {
  if (!may_snap()) return;
  clearTimeout(st.snapTimer);
  const check = () => {
    st.snapTimer = setTimeout(() => {
      void invoke('primary_button_down')
        .catch(unexpected('window/modes: invoke primary_button_down', false))
        .then((down) => (down ? check() : void snap_now()));
    }, 60);
  };
  check();
}

// ---- fullscreen ----

function end_transition(): void {
  clearTimeout(st.veilTimer);
  st.veilTimer = undefined;
  chrome.fsTransition.value = false;
  void win.hide('veil').catch(unexpected('window/modes: win.hide veil'));
}

function two_frames(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const once = () => {
      if (!done) (done = true), resolve();
    };
    requestAnimationFrame(() => requestAnimationFrame(once));
    setTimeout(once, 100);
  });
}

async function veil_step(): Promise<void> {
  if (!WindowPrefsStore.value.fsMask) return;
  const color = PageState.showEmpty.value && !PlayerStore.hasFile.value ? '#101016' : '#000';
  void win.emitTo('veil', 'veil-color', color).catch(unexpected('window/modes: win.emitTo veil'));
  chrome.fsTransition.value = true;
  clearTimeout(st.veilTimer);
  st.veilTimer = setTimeout(end_transition, 500);
  // The hidden veil is put on the monitor while the frames pass.
  const placed = win
    .currentMonitor()
    .then(async (mon) => {
      if (!mon) return;
      await win.setPosition(mon.rect.x, mon.rect.y, 'veil');
      await win.setSize(mon.rect.w, mon.rect.h, 'veil');
    })
    .catch(unexpected('shutter show'));
  await two_frames();
  await sleep(30);
  await placed;
  if (!chrome.fsTransition.value) return;
  try {
    await win.show('veil');
    if (!chrome.fsTransition.value) await win.hide('veil');
    else await win.setAlwaysOnTop(true, 'veil');
  } catch (err) {
    console.error('shutter show failed:', err);
  }
}

export async function toggle_fullscreen(): Promise<void> {
  if (WindowModes.mini.value) await leave_mini();
  if (chrome.fullscreen.value) return exit_fullscreen();
  await enter_fullscreen();
}

export async function enter_fullscreen(): Promise<void> {
  if (chrome.fullscreen.value) return;
  if (WindowModes.mini.value) await leave_mini();
  await veil_step();
  chrome.fullscreen.value = true;
  await win.setFullscreen(true).catch(unexpected('window/modes: win.setFullscreen'));
}

export async function exit_fullscreen(): Promise<void> {
  if (!chrome.fullscreen.value) return;
  await veil_step();
  chrome.fullscreen.value = false;
  await win.setFullscreen(false).catch(unexpected('window/modes: win.setFullscreen'));
}

// Each resize: the window's own view of its state, and a transition ends
// 60 ms after its last resize.
export function on_window_resized(): void {
  void Promise.all([win.isMaximized(), win.isFullscreen()])
    .then(([max, fs]) => {
      chrome.isMaximized.value = max;
      chrome.fullscreen.value = fs;
    })
    .catch(unexpected('window/modes: .then'));
  if (chrome.fsTransition.value) {
    clearTimeout(st.veilTimer);
    st.veilTimer = setTimeout(end_transition, 60);
  }
  save_geometry_later();
}

// ---- the title bar and borders ----

export function title_bar_press(e: MouseEvent): void {
  if (e.button !== 0) return;
  if (e.detail >= 2) {
    if (chrome.fullscreen.value) void exit_fullscreen();
    else if (PlayerStore.hasFile.value && !chrome.isMaximized.value) void enter_fullscreen();
    else void win.toggleMaximize().catch(unexpected('window/modes: win.toggleMaximize'));
    return;
  }
  if (!chrome.fullscreen.value) void win.startDragging().catch(unexpected('window/modes: win.startDragging'));
}

export function start_resize(direction: string): void {
  void win.startResizeDragging(direction).catch(unexpected('window/modes: win.startResizeDragging'));
}

// ---- start-up ----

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
    clearTimeout(st.fitTimer);
    clearTimeout(st.retryTimer);
    clearTimeout(st.snapTimer);
    clearTimeout(st.geometryTimer);
  };
}

// Tests start from fresh state.
export function reset_window_modes(): void {
  for (const t of [st.fitTimer, st.retryTimer, st.snapTimer, st.geometryTimer, st.veilTimer]) clearTimeout(t);
  Object.assign(st, {
    miniChanging: false,
    glides: 0,
    lastFit: null,
    lastFittedKey: null,
    appliedLock: null,
    fitGen: 0,
    miniSaved: null,
    snapGen: 0,
    lastShape: null,
  });
  WindowModes.gliding.value = false;
  WindowModes.mini.value = false;
}
