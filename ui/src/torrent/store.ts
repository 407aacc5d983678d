// The torrent being played: adding it, turning add failures into messages,
// and, while one of its files plays, the status and buffered-range polls,
// the watched mark, the next episode fetched ahead and a poster taken from
// what is already downloaded.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { t } from '../i18n/locale';
import { extension } from '../player/format';
import { VIDEO_EXTENSIONS } from '../player/extensions';
import { PlayerStore } from '../player/store';
import { TorrentStore as PlayerTorrent } from '../player/stores';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { natural_compare } from '../queue/order';
import { bufferedBands } from '../seekbar/deps';
import { effective_route, TorrentPrefsStore, vpn_question } from './prefs';
import type { FeedItem } from './feeds';
import { report_unexpected, unexpected } from '../player/unexpected';

export interface TorrentFileInfo {
  index: number;
  path: string;
  size: number;
  url: string;
}
export interface TorrentAdded {
  info_hash: string;
  name: string | null;
  files: TorrentFileInfo[];
  trackers: string[];
}
export interface TorrentStatus {
  state: string;
  error?: string | null;
  peers: number;
  peers_seen: number;
  down_bps: number;
  up_bps: number;
  file_done: number;
  file_size: number;
  total_done: number;
  total_size: number;
}
export type Range = [number, number];

export const TorrentStore = {
  buffered: signal<Range[]>([]),
  info: signal<TorrentAdded | null>(null),
  status: signal<TorrentStatus | null>(null),
  peerlessSince: signal(0),
  // Whether a peer of the playing torrent was connected at some time in
  // this run: the network lets torrents through.
  peersReached: signal(false),
  resolving: signal(false),
  resolvingSince: signal(0),
  portStatus: signal<unknown>(null),
  portChecking: signal(false),
  feedUpdates: signal<Record<string, FeedItem>>({}),
};

// The player page's own view of the torrent (its subtitles) follows ours.
export function set_info(info: TorrentAdded | null): void {
  TorrentStore.info.value = info;
  PlayerTorrent.info.value = info
    ? { infoHash: info.info_hash.toLowerCase(), files: info.files.map((f) => ({ index: f.index, path: f.path, url: f.url })) }
    : null;
}

export function video_files(info: TorrentAdded): TorrentFileInfo[] {
  return info.files
    .filter((f) => VIDEO_EXTENSIONS.includes(extension(f.path)))
    .sort((a, b) => natural_compare(a.path, b.path));
}

// p lies well inside some buffered range.
export function is_buffered(p: number, ranges: readonly Range[]): boolean {
  return ranges.some(([a, b]) => p >= a + 0.004 && p <= b - 0.004);
}

let addSeq = 0;

export async function torrent_open_source(source: string): Promise<TorrentAdded> {
  await vpn_question();
  const mine = ++addSeq;
  TorrentStore.resolving.value = true;
  TorrentStore.resolvingSince.value = Date.now();
  const p = TorrentPrefsStore.value;
  try {
    const info = await invoke('torrent_add', {
      source,
      prefs: { seeding: p.seeding, portForward: p.portForward, proxy: p.proxy, encryption: p.encryption, route: effective_route() },
    });
    set_info(info);
    return info;
  } finally {
    if (mine === addSeq) TorrentStore.resolving.value = false;
  }
}

export function torrent_cancel_resolving(): void {
  addSeq++;
  TorrentStore.resolving.value = false;
}

export function torrent_error_text(err: unknown): string {
  const text = typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
  if (text === 'resolve_timeout') return t('torrent.timeout');
  if (text === 'route_no_direct') return t('torrent.route_no_direct');
  if (text.startsWith('route_missing:')) return t('torrent.route_missing', { name: text.slice(14) });
  return t('torrent.failed', { reason: text });
}

export function torrent_release_current(): void {
  const info = TorrentStore.info.value;
  set_info(null);
  TorrentStore.status.value = null;
  if (info) invoke('torrent_release', { infoHash: info.info_hash }).catch(unexpected('torrent/store: invoke torrent_release'));
}

// ---- watching the playing file ----

// The torrent history's mark of a file watched to its end.
export interface TorrentWatchPorts {
  markWatched(hash: string, name: string): void;
}

export const watchHooks = {} as TorrentWatchPorts;

export function wire_torrent_watch(ports: TorrentWatchPorts): void {
  Object.assign(watchHooks, ports);
}

const prefetched = new Set<string>();
const reached = new Set<string>();
const postered = new Set<string>();

export function forget_poster_id(id: string): void {
  postered.delete(id);
}

export function prefetch_next(hash: string, index: number): void {
  const info = TorrentStore.info.value;
  if (!info || info.info_hash.toLowerCase() !== hash) return;
  const videos = video_files(info);
  const at = videos.findIndex((f) => f.index === index);
  const next = at >= 0 ? videos[at + 1] : undefined;
  if (!next) return;
  const key = `${hash}/${next.index}`;
  if (prefetched.has(key)) return;
  prefetched.add(key);
  invoke('torrent_prefetch', { infoHash: hash, index: next.index }).catch((err: unknown) => {
    prefetched.delete(key);
    report_unexpected('torrent: prefetch', err);
  });
}

// Up to 4 positions (fractions) well inside the longer buffered ranges.
export function poster_candidates(ranges: readonly Range[]): number[] {
  const long = ranges.filter(([a, b]) => b - a > 0.01).slice(0, 3);
  const out: number[] = [];
  for (const [a, b] of long) {
    for (const f of [0.3, 0.55, 0.8]) {
      const p = a + (b - a) * f;
      if (is_buffered(p, ranges)) out.push(p);
      if (out.length === 4) return out;
    }
  }
  return out;
}

function poster_capture(id: string, path: string, duration: number): void {
  if (postered.has(id) || !(duration > 0)) return;
  const ranges = TorrentStore.buffered.value;
  if (!ranges.some(([a, b]) => b - a > 0.01)) return;
  postered.add(id);
  const cands = poster_candidates(ranges);
  if (!cands.length) {
    console.log('[poster] nothing buffered enough to sample', id, JSON.stringify(ranges));
    return;
  }
  console.log('[poster] capturing', cands);
  invoke('poster_capture', { id, path, positions: cands.map((c) => c * duration) }).catch(unexpected('poster_capture'));
}

function file_name_of(url: string, hash: string, index: number): string {
  const info = TorrentStore.info.value;
  const f = info && info.info_hash.toLowerCase() === hash ? info.files.find((x) => x.index === index) : undefined;
  const path = f?.path ?? decodeURIComponent(url.split(/[?#]/, 1)[0]!.split('/').pop() ?? '');
  return path.split(/[\\/]/).pop() ?? path;
}

export interface WatchTimers {
  every: (ms: number, fn: () => void) => () => void;
}
const realTimers: WatchTimers = {
  every: (ms, fn) => {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
};

let watchSeq = 0;
let stopPolls: (() => void)[] = [];
let watching: { url: string; infoHash: string; index: number } | null = null;

// Between two status rounds a short file can end and give way to the next;
// each position change checks the watched mark too.
export function note_progress(): void {
  const w = watching;
  const dur = PlayerStore.duration.value;
  if (w && dur > 0 && PlayerStore.timePos.value / dur > 0.97) watchHooks.markWatched(w.infoHash, file_name_of(w.url, w.infoHash, w.index));
}

// Re-run whenever the player's file changes.
export function torrent_watch(url: string | null, onComplete?: () => void, timers: WatchTimers = realTimers): void {
  const mine = ++watchSeq;
  for (const s of stopPolls.splice(0)) s();
  const parsed = url ? parse_torrent_stream_url(url) : null;
  watching = parsed && url ? { url, ...parsed } : null;
  if (!parsed || !url) {
    TorrentStore.status.value = null;
    TorrentStore.buffered.value = [];
    bufferedBands.value = [];
    TorrentStore.peerlessSince.value = 0;
    TorrentStore.peersReached.value = false;
    return;
  }
  const { infoHash, index } = parsed;
  const which = { infoHash, index };
  const stale = () => mine !== watchSeq;
  let completed = false;
  const status_round = async () => {
    let st: TorrentStatus | null = null;
    try {
      st = await invoke('torrent_status', which);
    } catch {
      st = null;
    }
    if (stale()) return;
    if (st && st.peers > 0) reached.add(infoHash);
    TorrentStore.peersReached.value = reached.has(infoHash);
    TorrentStore.status.value = st;
    if (!st || st.state !== 'live' || st.peers > 0) TorrentStore.peerlessSince.value = 0;
    else if (TorrentStore.peerlessSince.value === 0) TorrentStore.peerlessSince.value = Date.now();
    if (!st) return;
    const dur = PlayerStore.duration.value;
    const pos = PlayerStore.timePos.value;
    if (dur > 0 && pos / dur > 0.97) watchHooks.markWatched(infoHash, file_name_of(url, infoHash, index));
    if (st.file_size > 0 && st.file_done >= st.file_size) {
      prefetch_next(infoHash, index);
      if (!completed) {
        completed = true;
        onComplete?.();
      }
    } else if (pos > 45 && dur > 0) {
      try {
        const local = await invoke('torrent_local_path', which);
        if (!stale() && local?.path) poster_capture(`torrent:${infoHash}/${index}`, local.path, dur);
      } catch {
        // no file on disk yet
      }
    }
  };
  const buffer_round = async () => {
    let ranges: Range[] = [];
    try {
      ranges = (await invoke('torrent_buffered', which)).filter((r): r is Range => r[0] !== null && r[1] !== null);
    } catch {
      ranges = [];
    }
    if (stale()) return;
    TorrentStore.buffered.value = ranges;
    bufferedBands.value = ranges;
  };
  void status_round();
  void buffer_round();
  stopPolls.push(timers.every(1000, () => void status_round()), timers.every(2000, () => void buffer_round()));
}

// Tests start from fresh state.
export function reset_torrent_store(): void {
  torrent_watch(null);
  set_info(null);
  prefetched.clear();
  postered.clear();
  reached.clear();
  TorrentStore.feedUpdates.value = {};
  TorrentStore.resolving.value = false;
}
