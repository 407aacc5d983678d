// The fit of the window to the video: its shape and size, the glide there,
// and the shape lock that keeps the window to the video's shape.
import { computed } from '@preact/signals';
import { invoke } from '../native';
import { chrome } from '../page_state/links';
import { PageState } from '../page_state/routing';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { t } from '../i18n/locale';
import { fit_box, min_box, place_box, video_shape, type Shape } from './fit_math';
import { outer_rect, win, type Area } from './native';
import { fit_mode, update_window_prefs, WindowPrefsStore, type FitMode } from './prefs';
import { curtain_settled } from './curtain';
import { save_geometry_now } from './geometry';
import { leave_mini } from './mini';
import { MIN, MINI_MIN, PAD, shared, size_owned, WindowModes } from './mode_state';
import { unexpected } from '../player/unexpected';

const st = {
  glides: 0,
  lastFit: null as { w: number; h: number; area: number } | null,
  lastFittedKey: null as string | null,
  fitGen: 0,
  fitTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  retryTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  lastShape: null as { path: string; shape: Shape } | null,
};

const reduced_motion = (): boolean =>
  typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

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
    win.currentMonitor().catch(unexpected('window/fit: win.currentMonitor', null)),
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
  if (shared.appliedLock === null) return;
  shared.appliedLock = null;
  await invoke('window_shape_lock', { width: 0, height: 0 }).catch(unexpected('window/fit: invoke window_shape_lock'));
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
    await win.setMinSize(MIN.w, MIN.h).catch(unexpected('window/fit: win.setMinSize'));
    await release_lock();
    st.lastFit = { w: box.w, h: box.h, area: scale !== null ? box.w * box.h : area };
    st.lastFittedKey = shape_key(shape);
    st.glides++;
    WindowModes.gliding.value = true;
    const ms = reduced_motion() ? 0 : 240;
    if (announce) curtain_settled(ms);
    try {
      const moved = await invoke('window_frame_glide', { x: rect.x, y: rect.y, width: rect.w, height: rect.h, ms }).catch(
        unexpected('window/fit: invoke window_frame_glide', false),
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
  if (key === shared.appliedLock || shared.miniChanging || mini !== WindowModes.mini.value) return;
  await win.setMinSize(min.w, min.h).catch(unexpected('window/fit: win.setMinSize'));
  await invoke('window_shape_lock', { width: lock?.w ?? 0, height: lock?.h ?? 0 }).catch(unexpected('window/fit: invoke window_shape_lock'));
  shared.appliedLock = key;
}

async function fit(fitShape: Shape | null, lockShape: Shape | null, hasShape: boolean, tries = 0): Promise<void> {
  const gen = ++st.fitGen;
  // The mini player sets its own size and minimum; the change of its flag
  // runs the fit again.
  if (shared.miniChanging) return;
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


export function cancel_fit(): void {
  clearTimeout(st.fitTimer);
  clearTimeout(st.retryTimer);
}

export function reset_fit(): void {
  cancel_fit();
  Object.assign(st, { glides: 0, lastFit: null, lastFittedKey: null, fitGen: 0, lastShape: null });
}
