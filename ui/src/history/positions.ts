// Remembered positions: what is worth keeping, the 5 s save rhythm and the
// flush at the end of a file.
import { invoke } from '../native';
import { is_short_audio } from '../player/format';
import { preloaded_file } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { media_id } from './ids';
import { is_private } from './prefs';
import { is_obj, read_object, write_json } from '../player/storage';
import { unexpected } from '../player/unexpected';

export interface PositionEntry {
  pos: number;
  dur: number;
  ts: number;
  title?: string;
  src?: string;
}

export const POSITIONS_KEY = 'halvane.positions';
const POSITIONS_CAP = 300;

// Below this a position is not kept, and not resumed either: one rule for both.
export function resume_threshold(dur: number): number {
  return dur > 0 ? Math.min(15, dur * 0.05) : 15;
}

export function worth_resuming(path: string, pos: number, dur: number): boolean {
  if (!(pos >= resume_threshold(dur))) return false;
  if (dur > 0 && pos / dur > 0.97) return false;
  return !is_short_audio(path, dur);
}

// An entry as stored, or null when it is not usable.
export function position_entry(v: unknown): PositionEntry | null {
  if (!is_obj(v) || typeof v.pos !== 'number' || !Number.isFinite(v.pos)) return null;
  const dur = typeof v.dur === 'number' && Number.isFinite(v.dur) ? v.dur : 0;
  const ts = typeof v.ts === 'number' && Number.isFinite(v.ts) ? v.ts : 0;
  const e: PositionEntry = { pos: v.pos, dur, ts };
  if (typeof v.title === 'string') e.title = v.title;
  if (typeof v.src === 'string') e.src = v.src;
  return e;
}

export function read_positions(): Record<string, unknown> {
  return read_object(POSITIONS_KEY);
}

// The entry of `path`, or null (always null for a private path).
export function stored_position(path: string): PositionEntry | null {
  if (is_private(path)) return null;
  return position_entry(read_positions()[media_id(path)]);
}

// Called with every item id whose position entry is deleted.
export const positionListeners = new Set<(id: string) => void>();

export function notify_forgotten(id: string): void {
  invoke('forget_poster', { id }).catch(unexpected('history/positions: invoke forget_poster'));
  for (const l of [...positionListeners]) {
    try {
      l(id);
    } catch (err) {
      console.error('position listener failed:', err);
    }
  }
}

export function save_position(path: string, pos: number, dur: number, title: string | null, now = Date.now()): void {
  if (is_private(path)) return;
  const store = read_positions();
  const before = Object.keys(store);
  const id = media_id(path);
  if (worth_resuming(path, pos, dur)) {
    const prev = position_entry(store[id]);
    const entry: PositionEntry = { pos, dur, ts: now, src: path };
    const t = title ?? prev?.title;
    if (t !== undefined && t !== null) entry.title = t;
    store[id] = entry;
  } else {
    delete store[id];
  }
  const keys = Object.keys(store);
  if (keys.length > POSITIONS_CAP) {
    const ts = (k: string) => position_entry(store[k])?.ts ?? 0;
    for (const k of keys.sort((a, b) => ts(a) - ts(b)).slice(0, keys.length - POSITIONS_CAP)) delete store[k];
  }
  write_json(POSITIONS_KEY, store);
  for (const k of before) if (!(k in store)) notify_forgotten(k);
}

interface Pending {
  path: string;
  pos: number;
  dur: number;
  title: string | null;
}

let pending: Pending | null = null;
let lastSave = 0;

export function pending_position(): Pending | null {
  return pending;
}

export function drop_pending_position(id?: string): void {
  if (id === undefined || (pending && media_id(pending.path) === id)) pending = null;
}

export function note_position(force = false, now = Date.now()): void {
  const s = PlayerStore;
  const path = s.filePath.value;
  if (!s.hasFile.value || !path || !(s.duration.value > 0)) return;
  // A launch file shown before the page took it over sits at its start:
  // the place kept for it is still to be resumed.
  if (path === preloaded_file()) return;
  // A file played to its end is done, wherever the last tick saw it.
  const pos = s.eofReached.value ? s.duration.value : s.timePos.value;
  pending = { path, pos, dur: s.duration.value, title: s.mediaTitle.value };
  if (!force && now - lastSave < 5000) return;
  save_position(pending.path, pending.pos, pending.dur, pending.title, now);
  lastSave = now;
}

export function flush_position(): void {
  if (!pending) return;
  const p = pending;
  pending = null;
  save_position(p.path, p.pos, p.dur, p.title);
}

// Mpv reports the file played to its end: whatever the last tick saw, there
// is nothing left to resume.
export function finish_position(): void {
  if (!pending) return;
  pending = { ...pending, pos: pending.dur };
  flush_position();
}

export function reset_position_clock(): void {
  pending = null;
  lastSave = 0;
}
