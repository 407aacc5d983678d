// "Continue watching", forgetting items and folders, and clearing history.
import { invoke } from '../native';
import { display_name, Generation, is_link, is_under_folder } from '../player/format';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { media_id } from './ids';
import { HistoryStore, is_private, release_poster, save_history_prefs, type RecentItem } from './prefs';
import { drop_pending_position, notify_forgotten, position_entry, POSITIONS_KEY, read_positions } from './positions';
import { is_obj } from '../player/storage';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

const recentGen = new Generation();

function playing_id(): string | null {
  const p = PlayerStore.filePath.value;
  return PlayerStore.hasFile.value && p ? media_id(p) : null;
}

function set_recent(items: RecentItem[]): void {
  HistoryStore.recent.value = items;
}

function poster_url(bytes: ArrayBuffer | null): string | null {
  if (!(bytes instanceof ArrayBuffer) || bytes.byteLength <= 8) return null;
  return URL.createObjectURL(new Blob([bytes.slice(8)], { type: 'image/jpeg' }));
}

async function local_file_of(path: string): Promise<string | null> {
  const torrent = parse_torrent_stream_url(path);
  if (torrent) {
    try {
      const f = await invoke('torrent_offline_file', torrent);
      return f?.path ?? null;
    } catch {
      return null;
    }
  }
  return is_link(path) ? null : path;
}

const has_image = (bytes: unknown): bytes is ArrayBuffer => bytes instanceof ArrayBuffer && bytes.byteLength > 8;

async function poster_bytes(item: RecentItem): Promise<ArrayBuffer | null> {
  try {
    const saved = await invoke('poster_saved', { id: item.id });
    if (has_image(saved)) return saved;
  } catch {
    // no saved poster: take a frame
  }
  const file = await local_file_of(item.path);
  if (!file) return null;
  try {
    const frame = await invoke('poster_frame', { path: file, pos: item.pos });
    return has_image(frame) ? frame : null;
  } catch {
    return null;
  }
}

// Frames are decoded a few at a time rather than one after the other, so the
// cards do not wait grey for the sum of them; each is shown in list order.
const POSTERS_AT_ONCE = 4;

export async function refresh_recent(): Promise<void> {
  const stale = recentGen.begin();
  for (const item of HistoryStore.recent.value) release_poster(item);
  set_recent([]);
  if (!HistoryStore.prefs.value.enabled) return;
  const store = read_positions();
  const keep = Object.keys(store);
  const playing = playing_id();
  if (playing !== null) keep.push(playing);
  invoke('prune_posters', { keep }).catch(unexpected('history/recent: invoke prune_posters'));
  let items: RecentItem[] = [];
  for (const [key, v] of Object.entries(store)) {
    const e = position_entry(v);
    if (!e) continue;
    const path = e.src ?? key;
    if (is_private(path)) continue;
    items.push({ id: key, path, name: e.title ?? display_name(path), pos: e.pos, dur: e.dur, ts: e.ts, poster: null });
  }
  items.sort((a, b) => b.ts - a.ts);
  items = items.slice(0, 36);
  const local = items.filter((i) => !is_link(i.path)).map((i) => i.path);
  let exists: boolean[] | null = null;
  if (local.length) {
    try {
      exists = await invoke('paths_exist', { paths: local });
    } catch {
      exists = null;
    }
  }
  if (stale()) return;
  const present = new Set(local.filter((_, i) => !exists || exists[i] !== false));
  const list = items.filter((i) => is_link(i.path) || present.has(i.path)).slice(0, 12);
  set_recent(list);
  const loads: Promise<ArrayBuffer | null>[] = [];
  const start_next = () => {
    const item = list[loads.length];
    if (item && !stale()) loads.push(poster_bytes(item));
  };
  for (let k = 0; k < POSTERS_AT_ONCE; k++) start_next();
  for (const [i, item] of list.entries()) {
    if (stale() || !loads[i]) return;
    const bytes = await loads[i];
    start_next();
    const poster = poster_url(bytes);
    if (!poster) continue;
    const cur = HistoryStore.recent.value;
    if (stale() || !cur.some((i) => i.id === item.id)) {
      URL.revokeObjectURL(poster);
      if (stale()) return;
      continue;
    }
    set_recent(cur.map((i) => (i.id === item.id ? { ...i, poster } : i)));
  }
}

type Test = (key: string) => boolean;

// Each store of per-item memories and how its keys are tested.
const PURGE: { key: string; kind: 'object' | 'list' | 'resume'; keyOf?: (k: string) => string }[] = [
  { key: POSITIONS_KEY, kind: 'object' },
  { key: 'halvane.torrents', kind: 'object', keyOf: (k) => `torrent:${k}/` },
  { key: 'halvane.tracks', kind: 'object' },
  { key: 'halvane.tracks.folder', kind: 'object' },
  { key: 'halvane.titles', kind: 'object' },
  { key: 'halvane.subs', kind: 'list' },
  { key: 'halvane.resume', kind: 'resume' },
];

function purge_store(p: (typeof PURGE)[number], test: Test): string[] {
  const gone: string[] = [];
  let raw: string | null;
  try {
    raw = localStorage.getItem(p.key);
  } catch (err) {
    console.warn(`purging ${p.key} failed:`, err);
    return gone;
  }
  if (raw === null) return gone;
  try {
    let value: unknown;
    try {
      value = JSON.parse(raw);
    } catch {
      if (p.kind === 'resume') localStorage.removeItem(p.key);
      return gone;
    }
    if (p.kind === 'resume') {
      const path = is_obj(value) && typeof value.path === 'string' ? value.path : null;
      if (path === null || test(media_id(path)) || test(path)) localStorage.removeItem(p.key);
    } else if (p.kind === 'list') {
      if (!Array.isArray(value)) return gone;
      const kept = value.filter((v) => !(typeof v === 'string' && test(v)));
      if (kept.length !== value.length) localStorage.setItem(p.key, JSON.stringify(kept));
    } else if (is_obj(value)) {
      for (const k of Object.keys(value)) {
        if (test(p.keyOf ? p.keyOf(k) : k)) {
          delete value[k];
          gone.push(k);
        }
      }
      if (gone.length) localStorage.setItem(p.key, JSON.stringify(value));
    }
  } catch (err) {
    console.warn(`purging ${p.key} failed:`, err);
  }
  return p.key === POSITIONS_KEY ? gone : [];
}

// Deletes every tested key or item that passes; answers the position ids gone.
function purge(test: Test): string[] {
  const gone: string[] = [];
  for (const p of PURGE) gone.push(...purge_store(p, test));
  return gone;
}

function drop_from_recent(test: (i: RecentItem) => boolean): void {
  const cur = HistoryStore.recent.value;
  const out = cur.filter((i) => {
    if (!test(i)) return true;
    release_poster(i);
    return false;
  });
  if (out.length !== cur.length) set_recent(out);
}

export function forget_item(path: string): void {
  const id = media_id(path);
  drop_pending_position(id);
  purge((k) => k === id);
  invoke('forget_thumbs', { path }).catch(unexpected('history/recent: invoke forget_thumbs'));
  notify_forgotten(id);
  drop_from_recent((i) => i.id === id);
}

export function purge_under_folder(folder: string): void {
  for (const id of purge((k) => is_under_folder(k, folder))) notify_forgotten(id);
  invoke('forget_thumbs_under', { folder }).catch(unexpected('purging cached thumbnails'));
}

export function purge_torrent(hash: string): void {
  const prefix = `torrent:${hash}/`.toLowerCase();
  const test = (k: string) => k.toLowerCase().startsWith(prefix);
  for (const id of purge(test)) notify_forgotten(id);
  drop_from_recent((i) => test(i.id));
}

export function clear_positions(): void {
  drop_pending_position();
  try {
    localStorage.removeItem(POSITIONS_KEY);
  } catch (err) {
    console.warn('clearing the positions failed:', err);
  }
  const playing = playing_id();
  invoke('prune_posters', { keep: playing !== null ? [playing] : [] }).catch(unexpected('history/recent: invoke prune_posters'));
  drop_from_recent(() => true);
  toast(t('osd.recent_cleared'));
}

export function clear_history(): void {
  drop_pending_position();
  for (const key of ['halvane.links', ...PURGE.map((p) => p.key)]) {
    try {
      localStorage.removeItem(key);
    } catch (err) {
      console.warn(`clearing ${key} failed:`, err);
    }
  }
  invoke('clear_thumb_cache').catch(unexpected('history/recent: invoke clear_thumb_cache'));
  drop_from_recent(() => true);
  toast(t('osd.history_cleared'));
}

// Privacy operations of the settings screen.
export async function add_excluded_folder(): Promise<void> {
  let folder: string | null = null;
  try {
    const picked = await invoke('plugin:dialog|open', { options: { directory: true, multiple: false } });
    folder = typeof picked === 'string' ? picked : null;
  } catch (err) {
    console.error('folder dialog failed:', err);
  }
  if (typeof folder !== 'string' || folder === '') return;
  const prefs = HistoryStore.prefs.value;
  if (prefs.excluded.includes(folder)) return;
  save_history_prefs({ ...prefs, excluded: [...prefs.excluded, folder] });
  purge_under_folder(folder);
  await refresh_recent();
}

export async function remove_excluded_folder(folder: string): Promise<void> {
  const prefs = HistoryStore.prefs.value;
  save_history_prefs({ ...prefs, excluded: prefs.excluded.filter((f) => f !== folder) });
  await refresh_recent();
}

export async function set_history_enabled(on: boolean): Promise<void> {
  save_history_prefs({ ...HistoryStore.prefs.value, enabled: on });
  await refresh_recent();
}

export async function set_link_posters(on: boolean): Promise<void> {
  save_history_prefs({ ...HistoryStore.prefs.value, linkPosters: on });
  if (!on) await invoke('purge_link_posters').catch(unexpected('history/recent: invoke purge_link_posters'));
  await refresh_recent();
}

