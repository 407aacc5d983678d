// Ties the local player to the room: publishes what plays here, opens what
// the room plays, reports readiness, keeps the position in step once a
// second and grades the link for the others.
import { batch, effect, signal } from '@preact/signals';
import { invoke } from '../native';
import { t } from '../i18n/locale';
import { display_name } from '../player/format';
import { mpv_command, mpv_get_property, mpv_set_property } from '../player/mpv';
import { open_paths } from '../open/open';
import { interpolated_time } from '../player/running';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { links } from '../page_state/links';
import { media_id } from '../history/ids';
import { queue_torrent_files } from '../queue/queue';
import { magnet_from_hash, torrent_history_get } from '../torrent/history';
import { torrent_error_text, torrent_open_source, TorrentStore, video_files, type TorrentAdded } from '../torrent/store';
import { restore_track_choice } from '../tracks/restore';
import {
  network_sample,
  on_room_change,
  on_room_timeline,
  own_change_pending,
  publish_content,
  room_position_now,
  RoomStore,
  set_link_word,
  set_readiness,
  type ShareKind,
} from './client';
import { content_problem, type RoomContent, type RoomTimeline } from './room';
import { SyncStatusStore, type Match } from './status';
import { unexpected } from '../player/unexpected';

const SETTLE_MS = 1500;
const RIP_TOLERANCE_S = 2;
const SEEK_PLAYING_S = 2;
const SEEK_PAUSED_S = 0.25;
const MIN_SPEED_CHANGE = 0.005;
const STALL_AFTER_TIMELINE_MS = 3000;
const STALL_AFTER_OPEN_MS = 10_000;
const STALL_WINDOW_MS = 120_000;
const IMPROVE_HOLD_MS = 20_000;

// The player as the controller uses it; tests put their own here.
export const syncPlayer = {
  hasFile: (): boolean => PlayerStore.hasFile.value,
  path: (): string | null => PlayerStore.filePath.value,
  duration: (): number => PlayerStore.duration.value,
  paused: (): boolean => PlayerStore.paused.value,
  speed: (): number => PlayerStore.speed.value,
  stalled: (): boolean => PlayerStore.stalled.value,
  title: (): string | null => PlayerStore.mediaTitle.value,
  position: (): number => interpolated_time(),
  // A correction reads the position from the player itself: the estimate
  // between reports runs ahead of it by the delivery delay of those reports.
  readPosition: (): Promise<number> =>
    mpv_get_property<number | null>('time-pos', 'double').then(
      (v) => (typeof v === 'number' && Number.isFinite(v) ? v : interpolated_time()),
      () => interpolated_time(),
    ),
  seeking: (): boolean => links.seeking(),
  isPrivate: (path: string): boolean => links.isPrivatePath(path),
  setPause: (v: boolean): Promise<unknown> => mpv_set_property('pause', v),
  setSpeed: (v: number): Promise<unknown> => mpv_set_property('speed', v),
  seek: (to: number): Promise<unknown> => mpv_command('seek', [to, 'absolute', 'exact']),
  openUrl: (url: string): Promise<void> => open_paths([url]),
  addTorrent: (magnet: string): Promise<TorrentAdded> => torrent_open_source(magnet),
  queueTorrent: (info: TorrentAdded, url: string): Promise<void> => queue_torrent_files(info.files, url),
  torrent: (): TorrentAdded | null => TorrentStore.info.value,
  releaseHash: (path: string): Promise<{ hash: string; size: number }> => invoke('release_hash', { path }),
  applyTrack: (kind: ShareKind, choice: NonNullable<RoomTimeline['tracks']>['audio']): Promise<void> =>
    choice ? restore_track_choice(kind, choice) : Promise.resolve(),
  mono: (): number => performance.now(),
};

type Word = 'good' | 'fair-net' | 'fair-play' | 'poor-net' | 'poor-play';
type Grade = 'good' | 'fair' | 'poor';

const s = {
  current: null as RoomContent | null,
  openedAt: -Infinity,
  playingPath: null as string | null,
  trim: 0,
  lastTimelineAt: -Infinity,
  stalls: [] as number[],
  word: { word: null as Word | null, pending: null as Word | null, since: 0 },
  applied: { audio: null as string | null, sub: null as string | null },
  openSeq: 0,
  consentRoom: '',
};

// The path playback last (re)started for; the readiness effect reads it.
const s_playing = signal<string | null>(null);

// ---- describing and comparing content ----

const NETWORK = /^(https?|rtmps?|rtsp|srt|udp|mms|mmsh|magnet):/i;

export async function describe_local_source(
  source: string,
  o: { title: string | null; duration: number; torrent: TorrentAdded | null },
): Promise<RoomContent> {
  const stream = parse_torrent_stream_url(source);
  if (stream) {
    const hash = stream.infoHash;
    const own = o.torrent && o.torrent.info_hash.toLowerCase() === hash ? o.torrent : null;
    const kept = torrent_history_get(hash);
    const magnet = kept?.magnet || magnet_from_hash(hash, own?.name || kept?.name || null, own?.trackers ?? []);
    const file = own?.files.find((f) => f.index === stream.index)?.path ?? '';
    return {
      kind: 'torrent',
      magnet,
      infoHash: hash,
      index: stream.index,
      file,
      title: o.title || display_name(file || source),
      duration: o.duration,
    };
  }
  if (NETWORK.test(source.trim())) {
    return { kind: 'url', url: source, title: o.title || display_name(source), duration: o.duration };
  }
  if (syncPlayer.isPrivate(source)) return { kind: 'hidden' };
  const title = o.title || display_name(source);
  try {
    const r = await syncPlayer.releaseHash(source);
    return { kind: 'file', title, duration: o.duration, size: Number(r.size) || 0, hash: String(r.hash ?? '') };
  } catch {
    return { kind: 'file', title, duration: o.duration, size: 0, hash: '' };
  }
}

export function same_content(a: RoomContent | null, b: RoomContent | null): boolean {
  if (a === null || b === null) return a === b;
  if (a.kind !== b.kind) return false;
  switch (a.kind) {
    case 'torrent':
      return b.kind === 'torrent' && a.infoHash.toLowerCase() === b.infoHash.toLowerCase() && a.index === b.index;
    case 'url':
      return b.kind === 'url' && media_id(a.url) === media_id(b.url);
    case 'file':
      return b.kind === 'file' && a.hash !== '' && a.hash === b.hash;
    case 'hidden':
      return true;
  }
}

// The local side's size and movie hash are known once the file has been
// described; where both sides know them, the very same file is "exact".
export interface LocalSide {
  path: string;
  duration: number;
  size?: number;
  hash?: string;
}

export function match_of(room: RoomContent | null, local: LocalSide | null): Match {
  if (!room || !local || room.kind === 'hidden') return 'unknown';
  if (room.kind === 'torrent') return `torrent:${room.infoHash.toLowerCase()}/${room.index}` === media_id(local.path) ? 'exact' : 'mismatch';
  if (room.kind === 'url') return media_id(room.url) === media_id(local.path) ? 'exact' : 'mismatch';
  const sizes = room.size > 0 && (local.size ?? 0) > 0;
  if (room.hash !== '' && local.hash && room.hash === local.hash && (!sizes || room.size === local.size)) return 'exact';
  if (!(room.duration > 0) || !(local.duration > 0)) return 'unknown';
  return Math.abs(room.duration - local.duration) <= RIP_TOLERANCE_S ? 'rip' : 'mismatch';
}

// ---- correction ----

export function drift_tolerance(uncertaintyMs: number): number {
  if (!Number.isFinite(uncertaintyMs)) return 0.15;
  return Math.min(0.15, Math.max(0.04, (2 * uncertaintyMs) / 1000));
}

export type Decision = { kind: 'none' } | { kind: 'seek' } | { kind: 'trim'; speed: number };

export function decide(drift: number, tl: { paused: boolean; speed: number }, uncertaintyMs: number): Decision {
  if (!Number.isFinite(drift)) return { kind: 'none' };
  if (tl.paused) return Math.abs(drift) > SEEK_PAUSED_S ? { kind: 'seek' } : { kind: 'none' };
  if (Math.abs(drift) > SEEK_PLAYING_S) return { kind: 'seek' };
  if (Math.abs(drift) <= drift_tolerance(uncertaintyMs)) return { kind: 'none' };
  const factor = 1 + Math.min(0.1, Math.max(-0.1, -drift / 10));
  return { kind: 'trim', speed: Math.round(tl.speed * factor * 100) / 100 };
}

function room_speed(): number {
  return RoomStore.on.value ? RoomStore.timeline.value.speed || 1 : 1;
}

function end_trim(): void {
  if (s.trim === 0) return;
  s.trim = 0;
  const want = room_speed();
  if (Math.abs(syncPlayer.speed() - want) >= MIN_SPEED_CHANGE) void syncPlayer.setSpeed(want).catch(unexpected('together/controller: syncPlayer.setSpeed'));
}

function note_stall(): void {
  if (!RoomStore.on.value || RoomStore.members.value.length < 2 || !RoomStore.timeline.value.content) return;
  const now = syncPlayer.mono();
  if (now - s.lastTimelineAt < STALL_AFTER_TIMELINE_MS || now - s.openedAt < STALL_AFTER_OPEN_MS) return;
  s.stalls.push(now);
}

// The measured drift of the last correction, for the record of the session.
export let lastDrift = NaN;

let correcting = false;

export async function correct(): Promise<void> {
  if (correcting) return;
  correcting = true;
  try {
    await correct_once();
  } finally {
    correcting = false;
  }
}

async function correct_once(): Promise<void> {
  const room = RoomStore;
  const st = SyncStatusStore;
  if (!room.on.value || !syncPlayer.hasFile()) return;
  if (room.members.value.length < 2) {
    end_trim();
    return;
  }
  const tl = room.timeline.value;
  if (
    !tl.content ||
    own_change_pending() ||
    st.opening.value ||
    syncPlayer.mono() - s.openedAt < SETTLE_MS ||
    (st.unopenable.value && st.match.value === 'unknown') ||
    st.match.value === 'mismatch'
  )
    return;
  // The room's pause also reaches a player that waits for its cache: mpv can
  // stay "paused for cache" while paused, and would never be set playing.
  if (syncPlayer.paused() !== tl.paused) void syncPlayer.setPause(tl.paused).catch(unexpected('together/controller: syncPlayer.setPause'));
  if (syncPlayer.seeking() || syncPlayer.stalled()) return;
  const local = await syncPlayer.readPosition();
  // The room may have moved on while the player answered.
  if (!room.on.value || room.timeline.value !== tl || !syncPlayer.hasFile()) return;
  const target = room_position_now();
  const drift = local - target;
  lastDrift = drift;
  const d = decide(drift, tl, room.uncertainty.value);
  if (d.kind === 'seek') {
    note_stall();
    end_trim();
    void syncPlayer.seek(target).catch(unexpected('together/controller: syncPlayer.seek'));
  } else if (d.kind === 'trim') {
    if (Math.abs(syncPlayer.speed() - d.speed) >= MIN_SPEED_CHANGE) {
      s.trim = d.speed;
      void syncPlayer.setSpeed(d.speed).catch(unexpected('together/controller: syncPlayer.setSpeed'));
    }
  } else {
    end_trim();
  }
}

// ---- link quality ----

function grade_rank(g: Grade): number {
  return g === 'good' ? 0 : g === 'fair' ? 1 : 2;
}

function word_grade(w: Word): Grade {
  return w === 'good' ? 'good' : w.startsWith('poor') ? 'poor' : 'fair';
}

export function network_grade(sample: { rtts: number[]; lost: number }): Grade | null {
  if (sample.rtts.length < 3) return null;
  const sorted = [...sample.rtts].sort((a, b) => a - b);
  const min = sorted[0]!;
  const spread = sorted[Math.floor(sorted.length / 2)]! - min;
  if (min > 400 || spread > 300 || sample.lost >= 2) return 'poor';
  if (min > 150 || spread > 100 || sample.lost >= 1) return 'fair';
  return 'good';
}

export function link_word(net: Grade | null, stalls: number): Word | null {
  if (net === null) return null;
  const play: Grade = stalls >= 2 ? 'poor' : stalls === 1 ? 'fair' : 'good';
  if (net === 'good' && play === 'good') return 'good';
  return grade_rank(net) >= grade_rank(play) ? (`${net}-net` as Word) : (`${play}-play` as Word);
}

// Worse news is passed on at once; better news only once it has held.
export function hold_word(state: typeof s.word, next: Word | null, now: number): typeof s.word {
  const held = state.word;
  if (next === null || held === null || next === held) return { word: next, pending: null, since: 0 };
  const a = grade_rank(word_grade(held));
  const b = grade_rank(word_grade(next));
  if (b >= a) return { word: next, pending: null, since: 0 };
  if (state.pending !== next) return { word: held, pending: next, since: now };
  if (now - state.since >= IMPROVE_HOLD_MS) return { word: next, pending: null, since: 0 };
  return state;
}

function grade_link(): void {
  if (!RoomStore.on.value) {
    s.word = { word: null, pending: null, since: 0 };
    s.stalls = [];
    return;
  }
  const now = syncPlayer.mono();
  s.stalls = s.stalls.filter((at) => now - at <= STALL_WINDOW_MS);
  s.word = hold_word(s.word, link_word(network_grade(network_sample()), s.stalls.length), now);
  set_link_word(s.word.word);
}

// ---- opening what the room plays ----

function fail_opening(err: unknown, reason: string): void {
  console.warn('[sync] could not open what the room is watching:', err);
  batch(() => {
    SyncStatusStore.failed.value = true;
    SyncStatusStore.failedReason.value = reason;
  });
  toast(t('sync.open_failed'), reason ? { sub: reason } : {});
}

async function open_room_content(content: RoomContent | null): Promise<void> {
  const mine = ++s.openSeq;
  const st = SyncStatusStore;
  s.current = content;
  s.applied = { audio: null, sub: null };
  batch(() => {
    st.unopenable.value = null;
    st.failed.value = false;
    st.failedReason.value = '';
    st.asking.value = null;
  });
  if (content === null) return;
  if (content.kind === 'file' || content.kind === 'hidden') {
    st.unopenable.value = content;
    return;
  }
  const problem = content_problem(content);
  if (problem) {
    fail_opening(problem, t('sync.unsafe'));
    return;
  }
  // The first thing a room opens on this player waits for the user's yes.
  if (s.consentRoom !== RoomStore.room.value) {
    st.asking.value = content;
    return;
  }
  st.opening.value = true;
  try {
    if (content.kind === 'url') {
      await syncPlayer.openUrl(content.url.trim());
    } else {
      let info: TorrentAdded;
      try {
        info = await syncPlayer.addTorrent(content.magnet.trim());
      } catch (err) {
        if (mine === s.openSeq) fail_opening(err, torrent_error_text(err));
        return;
      }
      if (mine !== s.openSeq) return;
      const file =
        info.files.find((f) => f.index === content.index) ??
        (content.file ? video_files(info).find((f) => f.path === content.file) : undefined);
      if (!file) {
        fail_opening('no such file', t('sync.no_such_file'));
        return;
      }
      await syncPlayer.openUrl(file.url);
      if (mine === s.openSeq) await syncPlayer.queueTorrent(info, file.url).catch(unexpected('together/controller: syncPlayer.queueTorrent'));
    }
    if (mine === s.openSeq) s.openedAt = syncPlayer.mono();
  } catch (err) {
    if (mine === s.openSeq) fail_opening(err, '');
  } finally {
    if (mine === s.openSeq) st.opening.value = false;
  }
}

// The user's yes to what the room asked; it holds for the rest of this room.
export function consent_to_room(): void {
  const asked = SyncStatusStore.asking.value;
  if (!asked || !RoomStore.on.value) return;
  s.consentRoom = RoomStore.room.value;
  void open_room_content(asked);
}

export function decline_room(): void {
  if (!SyncStatusStore.asking.value) return;
  batch(() => {
    SyncStatusStore.asking.value = null;
    SyncStatusStore.failed.value = true;
    SyncStatusStore.failedReason.value = t('sync.declined');
  });
}

export function retry_opening(): void {
  if (RoomStore.on.value && SyncStatusStore.failed.value) void open_room_content(RoomStore.timeline.value.content);
}

// ---- publishing what plays here ----

// What the file playing here was last described as, for the match.
const described = signal<{ path: string; content: RoomContent } | null>(null);

async function describe_here(): Promise<{ path: string; content: RoomContent } | null> {
  const path = syncPlayer.path();
  if (!syncPlayer.hasFile() || !path) return null;
  const content = await describe_local_source(path, {
    title: syncPlayer.title(),
    duration: syncPlayer.duration(),
    torrent: syncPlayer.torrent(),
  });
  if (syncPlayer.path() !== path) return null;
  described.value = { path, content };
  return { path, content };
}

async function publish_local(): Promise<void> {
  if (!RoomStore.on.value) return;
  const here = await describe_here();
  if (!here || !RoomStore.on.value) return;
  const content = here.content;
  if (same_content(content, RoomStore.timeline.value.content)) {
    s.current = content;
    return;
  }
  if (!RoomStore.mayDrive.value) return;
  s.current = content;
  publish_content(content, syncPlayer.position(), syncPlayer.paused());
}

function forget_room(): void {
  end_trim();
  s.openSeq++;
  s.current = null;
  s.applied = { audio: null, sub: null };
  s.consentRoom = '';
  batch(() => {
    const st = SyncStatusStore;
    st.unopenable.value = null;
    st.opening.value = false;
    st.failed.value = false;
    st.failedReason.value = '';
    st.asking.value = null;
  });
}

// An empty timeline of revision 0 is a relay that lost the room; what plays
// here stays, and the member who drove sends it back.
function room_lost(tl: RoomTimeline): boolean {
  return tl.rev === 0 && tl.content === null && s.current !== null;
}

function on_timeline(tl: RoomTimeline, mine: boolean): void {
  s.lastTimelineAt = syncPlayer.mono();
  if (!same_content(tl.content, s.current) && !room_lost(tl)) void open_room_content(tl.content);
  if (!mine) void correct();
}

function on_room(): void {
  if (!RoomStore.on.value) {
    forget_room();
    return;
  }
  if (!syncPlayer.hasFile()) return;
  if (!RoomStore.timeline.value.content) void publish_local();
  else if (described.value?.path !== syncPlayer.path()) void describe_here();
}

export function readiness(): { ready: boolean; reason: string } {
  const st = SyncStatusStore;
  if (st.opening.value) return { ready: false, reason: 'opening' };
  if (PlayerStore.hasFile.value) {
    if (s_playing.value !== PlayerStore.filePath.value || PlayerStore.stalled.value) return { ready: false, reason: 'buffering' };
    return { ready: true, reason: '' };
  }
  if (RoomStore.timeline.value.content) {
    if (st.unopenable.value) return { ready: true, reason: 'unopenable' };
    if (st.failed.value) return { ready: true, reason: 'failed' };
    return { ready: false, reason: 'opening' };
  }
  return { ready: true, reason: '' };
}


export const controllerHooks = {
  fileLoaded: (): void => {
    s.openedAt = syncPlayer.mono();
    void publish_local();
  },
  playbackRestart: (): void => {
    s_playing.value = syncPlayer.path();
  },
};

export function controller_start(): () => void {
  on_room_timeline(on_timeline);
  on_room_change(on_room);
  let wasStalled = false;
  const stops = [
    effect(() => {
      const r = readiness();
      set_readiness(r.ready, r.reason);
    }),
    effect(() => {
      const path = PlayerStore.filePath.value;
      const known = described.value;
      const file = known?.path === path && known.content.kind === 'file' ? known.content : null;
      const local = PlayerStore.hasFile.value && path
        ? { path, duration: PlayerStore.duration.value, size: file?.size, hash: file?.hash }
        : null;
      SyncStatusStore.match.value = match_of(RoomStore.timeline.value.content, local);
    }),
    effect(() => {
      const stalled = PlayerStore.stalled.value;
      if (stalled && !wasStalled) note_stall();
      wasStalled = stalled;
    }),
    effect(() => {
      const tracks = RoomStore.timeline.value.tracks;
      for (const kind of ['audio', 'sub'] as const) {
        if (!RoomStore.shares(kind)) {
          s.applied[kind] = null;
          continue;
        }
        const choice = tracks?.[kind] ?? null;
        const text = choice ? JSON.stringify(choice) : '';
        if (text === s.applied[kind]) continue;
        s.applied[kind] = text;
        if (choice) void syncPlayer.applyTrack(kind, choice).catch(unexpected('together/controller: syncPlayer.applyTrack'));
      }
    }),
  ];
  const timer = setInterval(() => {
    if (!RoomStore.on.value && s.current !== null) forget_room();
    void correct();
    grade_link();
  }, 1000);
  return () => {
    clearInterval(timer);
    for (const stop of stops) stop();
    on_room_timeline(() => {});
    on_room_change(() => {});
  };
}
