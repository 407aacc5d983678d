// Putting back the remembered audio, subtitle and second-subtitle choice
// when a file loads. Later track lists may only override an earlier pick
// with a better match, so an external track that turns up late still wins.
import { effect } from '@preact/signals';
import { mpv_command } from '../player/mpv';
import { PlayerStore, type Track } from '../player/store';
import { neighbours } from './neighbours';
import { match_track, type TrackChoice, type TrackSignature } from './match';
import { read_tracks_soon } from './read';
import { unexpected } from '../player/unexpected';

type Role = 'audio' | 'sub' | 'sub2';

export interface TrackRestore {
  path: string;
  audio: TrackChoice | null;
  sub: TrackChoice | null;
  sub2: TrackChoice | null;
  aid: string | null;
  sid: string | null;
  applied: Record<Role, number>;
  until: number;
}

export const RESTORE_WINDOW_MS = 5000;
const SETTLED = Number.MAX_SAFE_INTEGER;

let pending: TrackRestore | null = null;
let chain: Promise<void> = Promise.resolve();

export function pending_restore(): TrackRestore | null {
  return pending;
}

export function drop_track_restore(): void {
  pending = null;
}

const set = (prop: string, value: string) => mpv_command('set', [prop, value]);

// One choice: answers the new applied score (0 for nothing applied).
export async function restore_one(
  prop: 'aid' | 'sid' | 'secondary-sid',
  remembered: TrackChoice | null,
  legacy: string | null,
  list: readonly Track[],
  applied: number,
): Promise<number> {
  if (remembered === 'no') {
    if (applied > 0) return applied;
    await set(prop, 'no');
    return SETTLED;
  }
  if (remembered) {
    const m = match_track(list, remembered);
    if (!m || m.score <= applied) return applied;
    const t = m.track;
    const inRole = prop === 'secondary-sid' ? t.secondary : t.selected;
    if (!inRole) {
      if (prop === 'sid' && t.secondary) await set('secondary-sid', 'no');
      await set(prop, String(t.id));
    }
    return m.score;
  }
  if (legacy !== null) {
    if (legacy !== 'no' && !list.some((t) => String(t.id) === legacy)) return 0;
    await set(prop, legacy);
    return SETTLED;
  }
  return SETTLED;
}

async function apply_now(audio: readonly Track[], subs: readonly Track[]): Promise<void> {
  const r = pending;
  if (!r) return;
  const s = PlayerStore;
  if (s.filePath.value !== r.path || Date.now() > r.until) {
    pending = null;
    return;
  }
  if (s.tracksOf.value !== r.path) return;
  const next = { ...r.applied };
  try {
    next.audio = await restore_one('aid', r.audio, r.aid, audio, next.audio);
    next.sub = await restore_one('sid', r.sub, r.sid, subs, next.sub);
    const main =
      r.sub && r.sub !== 'no' ? match_track(subs, r.sub)?.track : subs.find((t) => t.selected);
    const others = subs.filter((t) => t.id !== main?.id);
    next.sub2 = await restore_one('secondary-sid', r.sub2, null, others, next.sub2);
  } catch (err) {
    console.error('track restore failed:', err);
  }
  if (pending !== r) return;
  if (next.audio !== r.applied.audio || next.sub !== r.applied.sub || next.sub2 !== r.applied.sub2) {
    r.applied = next;
    read_tracks_soon();
  }
}

// Runs one at a time, so a burst of list changes cannot set a track twice.
export function apply_track_restore(audio: readonly Track[], subs: readonly Track[]): Promise<void> {
  chain = chain.then(() => apply_now(audio, subs));
  return chain;
}

export async function restore_tracks(): Promise<void> {
  pending = null;
  const s = PlayerStore;
  const path = s.filePath.value;
  if (!s.hasFile.value || !path) return;
  const mem = neighbours.memory;
  const legacy = mem.legacy(path);
  const useLegacy = legacy.aid !== null || legacy.sid !== null;
  const audio = mem.lookup(path, 'audio');
  const sub = mem.lookup(path, 'sub');
  const sub2 = mem.lookup(path, 'sub2');
  if (!sub2) await set('secondary-sid', 'no').catch(unexpected('tracks/restore: set secondary-sid'));
  await set('secondary-sub-visibility', 'no').catch(unexpected('tracks/restore: set secondary-sub-visibility'));
  if (!audio && !sub && !sub2 && !useLegacy) return;
  pending = {
    path, audio, sub, sub2,
    aid: useLegacy ? legacy.aid : null,
    sid: useLegacy ? legacy.sid : null,
    applied: { audio: 0, sub: 0, sub2: 0 },
    until: Date.now() + RESTORE_WINDOW_MS,
  };
  await apply_track_restore(s.audioTracks.value, s.subTracks.value);
}

// A choice shared by a watch-together room, applied like a remembered one.
export async function restore_track_choice(kind: 'audio' | 'sub', sig: TrackSignature): Promise<void> {
  const s = PlayerStore;
  const path = s.filePath.value;
  if (!path) return;
  if (!pending || pending.path !== path) {
    pending = { path, audio: null, sub: null, sub2: null, aid: null, sid: null, applied: { audio: 0, sub: 0, sub2: 0 }, until: 0 };
  }
  pending[kind] = sig;
  pending.applied[kind] = 0;
  if (kind === 'audio') pending.aid = null;
  else pending.sid = null;
  pending.until = Date.now() + RESTORE_WINDOW_MS;
  await apply_track_restore(s.audioTracks.value, s.subTracks.value);
}

// Every new list gets its chance to improve the pick.
export function follow_track_lists(): () => void {
  return effect(() => {
    const audio = PlayerStore.audioTracks.value;
    const subs = PlayerStore.subTracks.value;
    if (pending) void apply_track_restore(audio, subs);
  });
}
