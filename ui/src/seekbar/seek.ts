// Seeking: exact by default, keyframe seeks while dragging or scrubbing once
// exact seeks prove slow on the file.
import { format_time } from '../player/format';
import { mpv_command, mpv_get_property, mpv_set_property } from '../player/mpv';
import { sleep_until_restart } from '../player/waits';
import { PlayerStore } from '../player/store';
import { toast, toastState } from '../player/toast';
import { seekDeps } from './deps';
import { SeekBarStore } from './store';
import { unexpected } from '../player/unexpected';

// Per file; reset when the path changes.
const slowness = { slow: false, measured: false, path: null as string | null };

export function note_seek_path(path: string | null): void {
  if (path === slowness.path) return;
  slowness.path = path;
  slowness.slow = false;
  slowness.measured = false;
}

export function exact_is_slow(): boolean {
  return slowness.slow;
}

export function note_exact_seek_time(ms: number): void {
  if (!slowness.measured) {
    slowness.measured = true;
    slowness.slow = ms > 250;
  } else if (ms > 250) {
    slowness.slow = true;
  }
}

// Exactness while dragging or scrubbing.
export function dragging_exact(): boolean {
  return !slowness.slow;
}

async function send_seek(target: number, mode: 'absolute' | 'relative', exact: boolean): Promise<void> {
  const started = performance.now();
  try {
    await mpv_command('seek', [target, `${mode}+${exact ? 'exact' : 'keyframes'}`]);
  } catch {
    return;
  }
  if (exact) note_exact_seek_time(performance.now() - started);
}

async function undo_step(): Promise<void> {
  for (;;) {
    const task = seekDeps.undo_step_for_seek();
    if (!task) return;
    try {
      await task;
    } catch {
      return;
    }
  }
}

export async function seek_to(t: number, exact: boolean): Promise<void> {
  await undo_step();
  await send_seek(t, 'absolute', exact);
}

export function time_toast_text(t: number, duration: number): { text: string; progress: number } {
  const c = Math.min(Math.max(Number.isFinite(t) ? t : 0, 0), duration);
  return { text: `${format_time(c)} / ${format_time(duration)}`, progress: c / duration };
}

export function show_time_toast(t: number): number | null {
  const d = PlayerStore.duration.value;
  if (!(d > 0)) return null;
  const { text, progress } = time_toast_text(t, d);
  return toast(text, { progress });
}

// After a keyframe seek the message moves to where the seek landed.
async function correct_toast(seq: number | null): Promise<void> {
  if (seq === null) return;
  await sleep_until_restart(500);
  let pos: number;
  try {
    pos = await mpv_get_property<number>('time-pos', 'double');
  } catch {
    return;
  }
  if (typeof pos === 'number' && toastState.value.seq === seq && toastState.value.toast) show_time_toast(pos);
}

// Wraps t into [a, b).
export function wrap_into_loop(t: number, a: number, b: number): number {
  const len = b - a;
  return a + ((((t - a) % len) + len) % len);
}

export async function seek_by(delta: number, exact = false): Promise<void> {
  const s = PlayerStore;
  if (!s.hasFile.value) return;
  await undo_step();
  const a = s.loopA.value;
  const b = s.loopB.value;
  const t = s.timePos.value + delta;
  if (a !== null && b !== null && b - a > 0 && (t < a || t >= b)) {
    const w = wrap_into_loop(t, a, b);
    await send_seek(w, 'absolute', true);
    show_time_toast(w);
    return;
  }
  const ex = exact || !slowness.slow;
  const seq = show_time_toast(t);
  await send_seek(delta, 'relative', ex);
  if (!ex) await correct_toast(seq);
}

export async function seek_percent(p: number): Promise<void> {
  const s = PlayerStore;
  const d = s.duration.value;
  if (!s.hasFile.value || !(d > 0)) return;
  const t = (d * Math.min(Math.max(p, 0), 100)) / 100;
  const ex = !slowness.slow;
  const seq = show_time_toast(t);
  await seek_to(t, ex);
  if (!ex) await correct_toast(seq);
}

// The wheel scrub: one increment per call, ended 180 ms after the last.
const scrub = {
  target: null as number | null,
  lastSent: null as number | null,
  lastExact: false,
  inFlight: false,
  endTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};

function scrub_chain(): void {
  if (scrub.inFlight || scrub.target === null) return;
  if (scrub.target === scrub.lastSent) {
    if (!SeekBarStore.scrubbing) scrub.target = scrub.lastSent = null;
    return;
  }
  const t = scrub.target;
  const exact = SeekBarStore.scrubbing ? dragging_exact() : true;
  scrub.lastSent = t;
  scrub.lastExact = exact;
  scrub.inFlight = true;
  void seek_to(t, exact).finally(() => {
    scrub.inFlight = false;
    scrub_chain();
  });
}

function end_scrub(): void {
  scrub.endTimer = undefined;
  if (SeekBarStore.fingersDown) return;
  const sb = SeekBarStore;
  if (scrub.target !== null) seekDeps.report_to_room(scrub.target);
  sb.scrubbing = false;
  // The target goes once more, exactly, after a seek still in flight, and
  // after one that only reached a keyframe: the scrub lands where it shows.
  if (scrub.inFlight || !scrub.lastExact) scrub.lastSent = null;
  scrub_chain();
  if (sb.gestureMuted.value) void mpv_set_property('mute', false).catch(unexpected('seekbar/seek: mpv_set_property mute'));
  sb.gestureMuted.value = false;
}

// Ends a scrub that waited for the fingers to leave the pad.
export function fingers_up(): void {
  SeekBarStore.fingersDown = false;
  if (SeekBarStore.scrubbing && scrub.endTimer === undefined) end_scrub();
}

export async function scrub_by(sec: number): Promise<void> {
  const s = PlayerStore;
  const d = s.duration.value;
  if (!s.hasFile.value || !(d > 0)) return;
  if (seekDeps.roomRefuses()) return;
  const a = s.loopA.value;
  const b = s.loopB.value;
  const [lo, hi] = a !== null && b !== null && b > a ? [a, Math.max(a, b - 0.05)] : [0, d];
  const target = Math.min(Math.max((scrub.target ?? s.timePos.value) + sec, lo), hi);
  scrub.target = target;
  const sb = SeekBarStore;
  if (!sb.scrubbing) {
    sb.scrubbing = true;
    void mpv_get_property<boolean>('mute', 'flag')
      .then((muted) => {
        if (!muted && sb.scrubbing) {
          sb.gestureMuted.value = true;
          return mpv_set_property('mute', true);
        }
      })
      .catch(unexpected('seekbar/seek: .then'));
  }
  show_time_toast(target);
  sb.value.value = target;
  scrub_chain();
  clearTimeout(scrub.endTimer);
  scrub.endTimer = setTimeout(end_scrub, 180);
}

export function reset_scrub(): void {
  clearTimeout(scrub.endTimer);
  scrub.endTimer = undefined;
  scrub.target = null;
  scrub.lastSent = null;
  scrub.lastExact = false;
  scrub.inFlight = false;
}
