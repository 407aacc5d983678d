// Frame stepping with mpv's own commands. A step back decodes from the
// previous keyframe, which is slow on long-GOP files; once a file shows that
// cost, and memory allows it, mpv is switched to backward playback with a
// reversal buffer so that the following steps back come from memory. Every
// temporary change (direction, audio off, hardware decoding off) is undone
// when the user seeks or plays.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { is_link } from '../player/format';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { sleep_until_restart, wait_time_pos_change } from '../player/waits';
import { PlayerStore } from '../player/store';
import { bufferedBands } from '../seekbar/deps';
import { clear_toast, toast } from '../player/toast';
import { read_number, read_text } from '../player/mpv_read';
import { read_pref, write_pref } from '../playback/prefs';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export const FrameStepPrefs = {
  enabled: signal(true),
  reverse: signal(false),
};

const PREF_KEY = 'halvane.frameStep';

export function load_frame_step_prefs(): void {
  const v = read_pref(PREF_KEY) as { reverse?: unknown } | null;
  if (v && typeof v === 'object' && typeof v.reverse === 'boolean') FrameStepPrefs.enabled.value = v.reverse;
}

export interface DiskEntry {
  path: string;
  complete: boolean;
}

interface StepProbe {
  longest: number;
  ram: number;
}

interface StepRecord {
  path: string;
  slow: boolean | null;
  disk: DiskEntry | null;
  diskLooked: boolean;
  probe: Promise<StepProbe | null> | null;
  longest: number;
  broken: boolean;
}

const RESTART_WAIT_MS = 4000;
const BACKWARD_SWITCH_WAIT_MS = 8000;
const PLAY_GUARD_MS = 150;
const POLL_MS = 25;
const POLLS = 160;
const SLOW_STEP_MS = 100;
const WAITING_MESSAGE_MS = 1000;
const PROBE_STRETCH_S = 20;
const DISK_MARGIN = 0.004;
const GIB = 1024 ** 3;

// The waits and the clock; tests drive their own.
export const stepDeps = {
  restart: (ms: number): Promise<void> => sleep_until_restart(ms),
  moved: (ms: number): Promise<void> => wait_time_pos_change(ms),
  now: (): number => performance.now(),
};

let record: StepRecord | null = null;
let savedHwdec: string | null = null;
let restoreHwdecAtPause = false;
let pendingHwdecRestore: Promise<void> | null = null;
let savedAid: string | null = null;
let backCount = 0;
let busy = false;
let stepping = false;
let lastStepEnd = -Infinity;
let cancelled = false;
let pendingSwitch: Promise<void> | null = null;

const set_local = (name: string, value: string): Promise<void> =>
  mpv_set_property(`file-local-options/${name}`, value).catch(unexpected('stepping/step: mpv_set_property')).then(() => undefined);

function record_for(path: string): StepRecord {
  if (!record || record.path !== path) {
    record = { path, slow: null, disk: null, diskLooked: false, probe: null, longest: 0, broken: false };
  }
  return record;
}

export async function disk_lookup(path: string): Promise<DiskEntry | null> {
  if (!is_link(path)) return { path, complete: true };
  const t = parse_torrent_stream_url(path);
  if (!t) return null;
  try {
    const r = await invoke('torrent_local_path', { infoHash: t.infoHash, index: t.index });
    return r && typeof r.path === 'string' ? { path: r.path, complete: !!r.complete } : null;
  } catch {
    return null;
  }
}

async function ensure_disk(rec: StepRecord): Promise<DiskEntry | null> {
  if (!rec.diskLooked) {
    rec.disk = await disk_lookup(rec.path);
    rec.diskLooked = true;
  }
  return rec.disk;
}

export function stretch_on_disk(
  disk: DiskEntry | null,
  a: number,
  b: number,
  duration: number,
  bands: readonly (readonly [number, number])[],
): boolean {
  if (!disk) return false;
  if (disk.complete) return true;
  if (!(duration > 0)) return false;
  const from = Math.max(0, Math.max(0, a) / duration - DISK_MARGIN);
  const to = Math.min(1, b / duration + DISK_MARGIN);
  return bands.some(([s, e]) => s <= from && to <= e);
}

function on_disk(rec: StepRecord, a: number, b: number): boolean {
  return stretch_on_disk(rec.disk, a, b, PlayerStore.duration.value, bufferedBands.value);
}

const back_window = (rec: StepRecord, p: number): [number, number] => [p - 2 * rec.longest - 1, p];

async function frame_rate(): Promise<number | null> {
  return (await read_number('container-fps')) ?? (await read_number('estimated-vf-fps'));
}

export function frame_duration(rate: number | null): number {
  return rate !== null && rate > 1 && rate < 1000 ? 1 / rate : 1 / 24;
}

export function lands_on(a: number | null, target: number, d: number): boolean {
  return a !== null && Number.isFinite(a) && Math.abs(a - target) <= Math.max(2.5 * d, 0.1);
}

// Until time-pos moves away from `before`, at most 4 s.
async function wait_moved(before: number | null): Promise<void> {
  for (let i = 0; i < POLLS; i++) {
    await stepDeps.moved(POLL_MS);
    const v = await read_number('time-pos');
    if (v !== null && v !== before) return;
  }
}

// ---- hardware decoding, audio and direction ----

async function hwdec_off(): Promise<void> {
  if (savedHwdec !== null) return;
  restoreHwdecAtPause = false;
  const current = await read_text('hwdec-current');
  const w = (await read_number('video-params/w')) ?? 0;
  const h = (await read_number('video-params/h')) ?? 0;
  if (!current || current === 'no' || !(w > 0) || !(h > 0)) return;
  const option = await read_text('hwdec');
  if (!option) return;
  const wait = stepDeps.restart(RESTART_WAIT_MS);
  await set_local('hwdec', 'no');
  savedHwdec = option;
  await wait;
}

function hwdec_restore(waiting: boolean): Promise<void> {
  const value = savedHwdec;
  savedHwdec = null;
  restoreHwdecAtPause = false;
  if (value === null) return Promise.resolve();
  if (!waiting) return set_local('hwdec', value);
  const task = (async () => {
    const wait = stepDeps.restart(RESTART_WAIT_MS);
    await set_local('hwdec', value);
    await wait;
  })();
  pendingHwdecRestore = task;
  void task.finally(() => {
    if (pendingHwdecRestore === task) pendingHwdecRestore = null;
  });
  return task;
}

async function audio_off(): Promise<void> {
  if (savedAid !== null) return;
  const aid = await read_text('aid');
  if (!aid || aid === 'no') return;
  await set_local('aid', 'no');
  savedAid = aid;
}

async function audio_restore(): Promise<void> {
  const aid = savedAid;
  savedAid = null;
  if (aid !== null) await set_local('aid', aid);
}

function leave_backward(waiting: boolean): Promise<void> {
  if (!FrameStepPrefs.reverse.value) return pendingSwitch ?? Promise.resolve();
  FrameStepPrefs.reverse.value = false;
  const task = (async () => {
    const wait = waiting ? stepDeps.restart(RESTART_WAIT_MS) : null;
    await set_local('play-direction', 'forward');
    if (wait) await wait;
  })();
  pendingSwitch = task;
  void task.finally(() => {
    if (pendingSwitch === task) pendingSwitch = null;
  });
  return task;
}

// ---- the steps ----

async function forward_step(): Promise<void> {
  if (PlayerStore.eofReached.value && !FrameStepPrefs.reverse.value) return;
  if (FrameStepPrefs.reverse.value || pendingSwitch) await leave_backward(true);
  const before = await read_number('time-pos');
  await mpv_command('frame-step', [1, 'mute']).catch(unexpected('stepping/step: mpv_command frame-step'));
  await wait_moved(before);
}

function start_probe(rec: StepRecord, p: number): void {
  const probe = (async (): Promise<StepProbe | null> => {
    const disk = await ensure_disk(rec);
    if (!disk || !on_disk(rec, p - PROBE_STRETCH_S, p)) return null;
    try {
      const r = await invoke('frame_step_probe', { path: disk.path, pos: p });
      rec.longest = typeof r?.longest === 'number' && Number.isFinite(r.longest) ? r.longest : 0;
      return { longest: rec.longest, ram: typeof r?.ram === 'number' ? r.ram : 0 };
    } catch {
      return null;
    }
  })();
  rec.probe = probe;
  void probe.then((r) => {
    // More may download later: a torrent gets another try.
    if (r === null && rec.disk && !rec.disk.complete && rec.probe === probe) rec.probe = null;
  });
}

export function reversal_need(w: number, h: number, bpp: number, rate: number, longest: number): number | null {
  if (!(w > 0 && h > 0 && bpp > 0 && rate > 0) || !(longest >= 0)) return null;
  return ((w * h * bpp) / 8) * (Math.ceil(longest * rate) + 1) * 1.1;
}

export function reversal_budget(ram: number): number {
  return ram > 0 ? Math.min(Math.floor(ram / 4), 4 * GIB) : GIB;
}

async function backward_budget(rec: StepRecord, p: number): Promise<number | null> {
  const prefs = FrameStepPrefs;
  if (!prefs.enabled.value || rec.slow !== true || rec.broken || !rec.probe) return null;
  const probe = await rec.probe;
  const hw = (await read_text('hwdec-current')) ?? '';
  const graph = (await read_text('lavfi-complex')) ?? '';
  const w = (await read_number('video-params/w')) ?? 0;
  const h = (await read_number('video-params/h')) ?? 0;
  const bpp = (await read_number('video-params/average-bpp')) ?? 0;
  const rate = (await frame_rate()) ?? 0;
  const need = probe ? reversal_need(w, h, bpp, rate, probe.longest) : null;
  const budget = reversal_budget(probe?.ram ?? 0);
  const [a, b] = back_window(rec, p);
  const abLoop = PlayerStore.loopA.value !== null && PlayerStore.loopB.value !== null;
  const allowed =
    prefs.enabled.value && rec.slow === true && !rec.broken && probe !== null && on_disk(rec, a, b) &&
    !abLoop && graph === '' && (hw === '' || hw === 'no') && need !== null && need > 0 && need <= budget;
  return allowed ? budget : null;
}

async function native_fallback(rec: StepRecord, t: number): Promise<void> {
  rec.broken = true;
  console.warn('frame step: backward decoding misbehaved here, stepping natively');
  // Forward again before the seek: a seek sent while mpv still plays
  // backward lands elsewhere.
  await leave_backward(false);
  const wait = stepDeps.restart(RESTART_WAIT_MS);
  await mpv_command('seek', [Math.max(0, t), 'absolute+exact']).catch(unexpected('stepping/step: mpv_command seek'));
  await wait;
}

async function backward_mode_step(rec: StepRecord, p: number, d: number): Promise<void> {
  await mpv_command('frame-step', [1, 'mute']).catch(unexpected('stepping/step: mpv_command frame-step'));
  await wait_moved(p);
  if (cancelled) return;
  const a = await read_number('time-pos');
  if (lands_on(a, p - d, d)) return;
  if (a === p && rec.disk && !rec.disk.complete) {
    void leave_backward(false);
    return;
  }
  await native_fallback(rec, p - d);
}

async function enter_backward(rec: StepRecord, budget: number, p: number, d: number): Promise<void> {
  await set_local('video-reversal-buffer', String(budget));
  // Backward play stalls for good, paused or not, once the file played
  // forward: mpv then holds packets read before in a back buffer it cannot
  // seek in. A seekable one (for this file only) lets it decode backward.
  await set_local('demuxer-seekable-cache', 'yes');
  await audio_off();
  const wait = stepDeps.restart(BACKWARD_SWITCH_WAIT_MS);
  await set_local('play-direction', 'backward');
  FrameStepPrefs.reverse.value = true;
  await wait;
  if (cancelled) return;
  const now = await read_number('time-pos');
  // The press asked for the frame before p: a failed switch still goes there.
  if (!lands_on(now, p, d)) await native_fallback(rec, p - d);
  else await backward_mode_step(rec, p, d);
}

async function backward_step(rec: StepRecord): Promise<void> {
  const d = frame_duration(await frame_rate());
  const p = (await read_number('time-pos')) ?? PlayerStore.timePos.value;
  if (p < 0.5 * d) return;
  await hwdec_off();
  if (FrameStepPrefs.reverse.value) {
    const [a, b] = back_window(rec, p);
    if (on_disk(rec, a, b)) {
      await backward_mode_step(rec, p, d);
      return;
    }
    await leave_backward(true);
  }
  if (backCount >= 2) {
    const budget = await backward_budget(rec, p);
    if (budget !== null) {
      await enter_backward(rec, budget, p, d);
      return;
    }
  }
  if (!rec.probe) start_probe(rec, p);
  const wait = stepDeps.restart(RESTART_WAIT_MS);
  const began = stepDeps.now();
  await mpv_command('frame-back-step').catch(unexpected('stepping/step: mpv_command frame-back-step'));
  await wait;
  const slow = stepDeps.now() - began > SLOW_STEP_MS;
  rec.slow = rec.slow === true || slow;
}

// Presses that came while a step ran, taken in order once it is over: a
// press is never lost, and quick presses step as many frames.
const queued: (1 | -1)[] = [];
const MAX_QUEUED = 250;

export async function step_frame(direction: 1 | -1): Promise<void> {
  const s = PlayerStore;
  const path = s.filePath.value;
  if (!s.hasFile.value || !path) return;
  if (busy) {
    if (queued.length < MAX_QUEUED) queued.push(direction);
    return;
  }
  busy = true;
  stepping = true;
  cancelled = false;
  try {
    let next: 1 | -1 | undefined = direction;
    while (next !== undefined) {
      await one_step(next, path);
      next = cancelled || s.filePath.value !== path ? undefined : queued.shift();
    }
  } finally {
    queued.length = 0;
    stepping = false;
    busy = false;
    lastStepEnd = stepDeps.now();
  }
}

async function one_step(direction: 1 | -1, path: string): Promise<void> {
  const rec = record_for(path);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let waitingSeq: number | null = null;
  let start: number | null = null;
  try {
    start = await read_number('time-pos');
    if (parse_torrent_stream_url(path)) {
      const disk = await ensure_disk(rec);
      if (!disk || !disk.complete) {
        timer = setTimeout(() => {
          waitingSeq = toast(t('step.waiting_data'), { sticky: true });
        }, WAITING_MESSAGE_MS);
      }
    }
    if (pendingHwdecRestore) await pendingHwdecRestore;
    if (direction > 0) {
      backCount = 0;
      await forward_step();
    } else {
      backCount++;
      await backward_step(rec);
    }
  } catch (err) {
    console.error('frame step failed:', err);
  } finally {
    clearTimeout(timer);
    if (waitingSeq !== null) {
      const now = await read_number('time-pos');
      if (now === null || now === start) toast(t('step.no_data'));
      else clear_toast(waitingSeq);
    }
  }
}

export function set_fast_back_step(on: boolean): void {
  FrameStepPrefs.enabled.value = on;
  write_pref(PREF_KEY, { reverse: on });
  if (!on && FrameStepPrefs.reverse.value) void leave_backward(false);
}

// ---- undoing the stepping changes ----

export function undo_step_for_seek(): Promise<void> | undefined {
  queued.length = 0; // a seek ends the presses still waiting
  const reverse = FrameStepPrefs.reverse.value;
  if (!reverse && !pendingSwitch && savedAid === null && (savedHwdec === null || !PlayerStore.paused.value)) {
    return undefined;
  }
  if (busy) {
    cancelled = true;
    return leave_backward(false);
  }
  return (async () => {
    await leave_backward(false);
    await audio_restore();
    if (savedHwdec !== null && PlayerStore.paused.value) await hwdec_restore(false);
  })();
}

export function undo_step_for_play(): Promise<void> | undefined {
  if (!FrameStepPrefs.reverse.value && !pendingSwitch && savedHwdec === null && savedAid === null) return undefined;
  return (async () => {
    if (pendingHwdecRestore) await pendingHwdecRestore;
    const hadHwdec = savedHwdec !== null;
    const wait = hadHwdec ? stepDeps.restart(RESTART_WAIT_MS) : null;
    await leave_backward(false);
    await audio_restore();
    if (hadHwdec) {
      await hwdec_restore(false);
      await wait;
    }
  })();
}

async function undo_on_play(): Promise<void> {
  backCount = 0;
  await leave_backward(false);
  await audio_restore();
  if (savedHwdec !== null) restoreHwdecAtPause = true;
}

export function step_on_pause_change(paused: boolean): void {
  if (paused) {
    if (!stepping && !busy && restoreHwdecAtPause && savedHwdec !== null) void hwdec_restore(true);
    return;
  }
  if (stepping) return;
  const since = stepDeps.now() - lastStepEnd;
  if (since < PLAY_GUARD_MS) {
    setTimeout(() => {
      if (!PlayerStore.paused.value && !stepping) void undo_on_play();
    }, PLAY_GUARD_MS - since);
  } else void undo_on_play();
}

export function step_on_playback_restart(): void {
  if (FrameStepPrefs.reverse.value && !stepping) void leave_backward(false);
}

export function step_on_path_change(): void {
  queued.length = 0;
  FrameStepPrefs.reverse.value = false;
  savedHwdec = null;
  savedAid = null;
  restoreHwdecAtPause = false;
  backCount = 0;
  record = null;
}

// While playing backward, mpv's end-of-file flag means nothing.
export function stepping_backward(): boolean {
  return FrameStepPrefs.reverse.value;
}
