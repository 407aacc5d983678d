// What the interface remembers of torrents across runs, the torrents kept on
// disk, deleting them, and moving a torrent over to a newer release.
import { invoke } from '../native';
import { t } from '../i18n/locale';
import { display_name } from '../player/format';
import { PlayerStore } from '../player/store';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { toast } from '../player/toast';
import { HistoryStore } from '../history/prefs';
import { position_entry, POSITIONS_KEY, read_positions } from '../history/positions';
import { purge_torrent } from '../history/recent';
import { read_object, write_json } from '../player/storage';
import { recent_links, remove_recent_link } from '../history/titles';
import { LinkDialogStore } from './dialog_state';
import type { FeedRef } from './feeds';
import type { ListEntry, TorrentRecord, TorrentRow } from './records';
import { set_info, TorrentStore, torrent_open_source, video_files, type TorrentAdded } from './store';

export type { ListEntry, TorrentRecord, TorrentRow } from './records';

export const TORRENTS_KEY = 'halvane.torrents';
const CAP = 100;

function is_record(v: unknown): v is TorrentRecord {
  const r = v as TorrentRecord;
  return !!r && typeof r === 'object' && typeof r.magnet === 'string' && typeof r.at === 'number';
}

export function torrent_history_list(): Record<string, TorrentRecord> {
  const out: Record<string, TorrentRecord> = {};
  for (const [k, v] of Object.entries(read_object<unknown>(TORRENTS_KEY))) if (is_record(v)) out[k] = v;
  return out;
}

function write_history(store: Record<string, TorrentRecord>): void {
  if (!HistoryStore.prefs.value.enabled) return;
  const keep = Object.entries(store)
    .sort((a, b) => b[1].at - a[1].at)
    .slice(0, CAP);
  write_json(TORRENTS_KEY, Object.fromEntries(keep));
}

export function torrent_history_get(hash: string): TorrentRecord | null {
  return torrent_history_list()[hash.toLowerCase()] ?? null;
}

const pendingFeeds = new Map<string, FeedRef>();

export function torrent_feed_mark_pending(hash: string, feed: FeedRef): void {
  pendingFeeds.set(hash.toLowerCase(), feed);
}
export function torrent_feed_pending(hash: string): boolean {
  return pendingFeeds.has(hash.toLowerCase());
}

export function torrent_history_record(info: TorrentAdded, magnet: string, origin?: unknown, now = Date.now()): void {
  if (!HistoryStore.prefs.value.enabled) return;
  const hash = info.info_hash.toLowerCase();
  const store = torrent_history_list();
  const old = store[hash];
  const rec: TorrentRecord = { infoHash: hash, magnet, name: info.name ?? '', videos: video_files(info).length, at: now };
  const o = origin ?? old?.origin;
  if (o !== undefined) rec.origin = o;
  const feed = pendingFeeds.get(hash) ?? old?.feed;
  pendingFeeds.delete(hash);
  if (feed) rec.feed = feed;
  if (old?.watched) rec.watched = old.watched;
  store[hash] = rec;
  write_history(store);
}

export function torrent_history_set_feed(hash: string, feed: FeedRef): void {
  const store = torrent_history_list();
  const rec = store[hash.toLowerCase()];
  if (!rec) return;
  rec.feed = feed;
  write_history(store);
}

export function torrent_history_mark_watched(hash: string, name: string): void {
  if (!HistoryStore.prefs.value.enabled) return;
  const store = torrent_history_list();
  const rec = store[hash.toLowerCase()];
  if (!rec) return;
  const watched = rec.watched ?? [];
  if (watched.includes(name)) return;
  rec.watched = [...watched, name];
  write_history(store);
}

export function torrent_history_watched(hash: string): Set<string> {
  return new Set(torrent_history_get(hash)?.watched ?? []);
}

export function torrent_history_forget(hash: string): void {
  const store = torrent_history_list();
  if (!store[hash.toLowerCase()]) return;
  delete store[hash.toLowerCase()];
  write_history(store);
}

export function magnet_from_hash(hash: string, name?: string | null, trackers: readonly string[] = []): string {
  let m = `magnet:?xt=urn:btih:${hash}`;
  if (name) m += `&dn=${encodeURIComponent(name)}`;
  for (const tr of trackers) m += `&tr=${encodeURIComponent(tr)}`;
  return m;
}

const KEY = /^torrent:([0-9a-f]{40})\/(\d+)$/i;

export async function torrent_reopen(key: string): Promise<{ url: string; info: TorrentAdded } | null> {
  const m = KEY.exec(key);
  if (!m) return null;
  const rec = torrent_history_get(m[1]!);
  if (!rec) return null;
  let info: TorrentAdded;
  try {
    info = await torrent_open_source(rec.magnet);
  } catch {
    return null;
  }
  const file = info.files.find((f) => f.index === Number(m[2]));
  return file ? { url: file.url, info } : null;
}

export interface ResumePoint {
  name: string;
  pos: number;
  dur: number;
  index: number;
  ts: number;
}

export function torrent_resume_point(row: { info_hash: string | null }): ResumePoint | null {
  if (!row.info_hash) return null;
  const prefix = `torrent:${row.info_hash.toLowerCase()}/`;
  let best: ResumePoint | null = null;
  for (const [k, v] of Object.entries(read_positions())) {
    if (!k.toLowerCase().startsWith(prefix)) continue;
    const e = position_entry(v);
    if (!e || (best && e.ts <= best.ts)) continue;
    best = { name: e.title ?? display_name(e.src ?? k), pos: e.pos, dur: e.dur, index: Number(k.slice(prefix.length)), ts: e.ts };
  }
  return best;
}

export function torrent_positions(hash: string): Record<number, { pos: number; dur: number }> {
  const prefix = `torrent:${hash.toLowerCase()}/`;
  const out: Record<number, { pos: number; dur: number }> = {};
  for (const [k, v] of Object.entries(read_positions())) {
    if (!k.toLowerCase().startsWith(prefix)) continue;
    const e = position_entry(v);
    if (e) out[Number(k.slice(prefix.length))] = { pos: e.pos, dur: e.dur };
  }
  return out;
}

export function to_row(e: ListEntry, records: Record<string, TorrentRecord>): TorrentRow {
  const known = e.info_hash ? records[e.info_hash.toLowerCase()] ?? null : null;
  const name = known?.name || e.name || (e.info_hash ? '' : e.folder);
  const magnet = known?.magnet ?? (e.info_hash ? magnet_from_hash(e.info_hash, known?.name || e.name) : null);
  return { ...e, known, name, magnet };
}

export interface TorrentRowPorts {
  // After every refresh of the rows (the feed checks).
  afterRefresh(rows: TorrentRow[]): void;
}

export const rowHooks = {} as TorrentRowPorts;

export function wire_torrent_rows(ports: TorrentRowPorts): void {
  Object.assign(rowHooks, ports);
}

export async function torrent_rows(): Promise<TorrentRow[]> {
  let list: ListEntry[] = [];
  try {
    list = await invoke('torrent_list');
  } catch {
    list = [];
  }
  const records = torrent_history_list();
  return list.map((e) => to_row(e, records));
}

export async function refresh_rows(): Promise<void> {
  const rows = await torrent_rows();
  LinkDialogStore.rows.value = rows;
  rowHooks.afterRefresh(rows);
}

export function rows_total(rows: readonly TorrentRow[]): number {
  return rows.reduce((s, r) => s + (r.size || 0), 0);
}

export function torrent_is_playing(row: { info_hash: string | null }): boolean {
  const p = PlayerStore.filePath.value;
  const parsed = p ? parse_torrent_stream_url(p) : null;
  return !!parsed && !!row.info_hash && PlayerStore.hasFile.value && parsed.infoHash === row.info_hash.toLowerCase();
}

export const DELETE_LIMIT_MS = 60_000;

export function within_limit<T>(p: Promise<T>, ms = DELETE_LIMIT_MS): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject('delete_stuck'), ms);
    p.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

export function size_text(bytes: number): string {
  if (bytes >= 1_073_741_824) return t('info.gb', { value: (bytes / 1_073_741_824).toFixed(2) });
  // A feed's enclosure is often the .torrent itself, a few kilobytes.
  if (bytes > 0 && bytes < 1_048_576) return t('info.kb', { value: Math.max(1, Math.round(bytes / 1024)) });
  return t('info.mb', { value: Math.round(bytes / 1_048_576) });
}

function delete_failed(err: unknown): void {
  console.error('[torrent] delete failed:', err);
  const reason = err === 'delete_stuck' ? t('torrent.delete_stuck') : String(err);
  toast(t('torrent.delete_failed', { reason }));
}

export async function torrent_delete(row: TorrentRow): Promise<void> {
  if (torrent_is_playing(row) || LinkDialogStore.rowBusy.value !== null) return;
  LinkDialogStore.rowBusy.value = row.path;
  try {
    const freed = await within_limit(invoke('torrent_forget', { path: row.path }));
    if (row.info_hash) {
      const hash = row.info_hash.toLowerCase();
      const rec = torrent_history_get(hash);
      torrent_history_forget(hash);
      if (TorrentStore.info.value?.info_hash.toLowerCase() === hash) {
        set_info(null);
        TorrentStore.status.value = null;
      }
      purge_torrent(hash);
      if (rec) {
        for (const l of recent_links()) if (l === rec.magnet) remove_recent_link(l);
        LinkDialogStore.box.recent.value = recent_links();
      }
    }
    toast(t('torrent.cache_cleared', { size: size_text(freed) }));
  } catch (err) {
    delete_failed(err);
  } finally {
    await refresh_rows();
    LinkDialogStore.rowBusy.value = null;
  }
}

export async function torrent_delete_watched(row: TorrentRow): Promise<void> {
  if (torrent_is_playing(row) || LinkDialogStore.rowBusy.value !== null || !row.info_hash) return;
  const names = [...torrent_history_watched(row.info_hash)];
  if (!names.length) return;
  LinkDialogStore.rowBusy.value = row.path;
  try {
    const freed = await within_limit(invoke('torrent_forget_files', { path: row.path, names }));
    toast(t('torrent.cache_cleared', { size: size_text(freed) }));
    await refresh_rows();
  } catch (err) {
    delete_failed(err);
  } finally {
    LinkDialogStore.rowBusy.value = null;
  }
}

// ---- similar titles ----

function words(text: string): Set<string> {
  return new Set(
    text
      .toLowerCase()
      .split(/[^\p{L}\p{N}]+/u)
      .filter((w) => w.length > 1),
  );
}

export function similar(a: string, b: string): boolean {
  const x = words(a);
  const y = words(b);
  if (x.size < 3 || y.size < 3) return false;
  const [small, large] = x.size <= y.size ? [x, y] : [y, x];
  let shared = 0;
  for (const w of small) if (large.has(w)) shared++;
  return shared / small.size >= 0.6;
}

export function btih_of(text: string): string | null {
  const m = /xt=urn:btih:([0-9a-f]{40})/i.exec(text);
  return m ? m[1]!.toLowerCase() : null;
}

export function torrent_similar_record(magnetOrTitle: string): TorrentRecord | null {
  const name = display_name(magnetOrTitle);
  const hash = btih_of(magnetOrTitle);
  for (const rec of Object.values(torrent_history_list())) {
    if (!rec.name || rec.infoHash.toLowerCase() === hash) continue;
    if (similar(name, rec.name) || similar(name, display_name(rec.magnet))) return rec;
  }
  return null;
}

// ---- relocating to a newer release ----

export async function torrent_relocate_to(
  record: TorrentRecord,
  magnet: string,
): Promise<{ info: TorrentAdded; matched: number; added: number }> {
  const newHash = btih_of(magnet);
  if (!newHash) throw 'no_hash';
  const oldHash = record.infoHash.toLowerCase();
  if (newHash === oldHash) throw 'same_torrent';
  // A failed hand-over keeps the old data where it is and goes no further,
  // unless there was nothing to hand over: the old folder is gone, or the
  // new release already has its own.
  try {
    await invoke('torrent_relocate', { oldHash, newHash });
  } catch (err) {
    console.error('[torrent] handing the old data over failed:', err);
    if (err !== 'nothing to move' && err !== 'target exists') throw err;
  }
  if (record.feed && !torrent_feed_pending(newHash)) torrent_feed_mark_pending(newHash, record.feed);
  const info = await torrent_open_source(magnet);
  let matched = 0;
  if (HistoryStore.prefs.value.enabled) {
    const byName = new Map(info.files.map((f) => [(f.path.split(/[\\/]/).pop() ?? f.path).toLowerCase(), f]));
    const store = read_positions();
    const prefix = `torrent:${oldHash}/`;
    for (const [k, v] of Object.entries(store)) {
      if (!k.toLowerCase().startsWith(prefix)) continue;
      delete store[k];
      const e = position_entry(v);
      const src = e?.src ?? '';
      const tail = decodeURIComponent(src.split(/[?#]/, 1)[0]!.split('/').pop() ?? '').toLowerCase();
      const f = byName.get(tail);
      if (e && f) {
        store[`torrent:${newHash}/${f.index}`] = { ...e, src: f.url };
        matched++;
      }
    }
    write_json(POSITIONS_KEY, store);
  }
  const updates = { ...TorrentStore.feedUpdates.value };
  delete updates[oldHash];
  TorrentStore.feedUpdates.value = updates;
  torrent_history_forget(oldHash);
  torrent_history_record(info, magnet);
  return { info, matched, added: video_files(info).length - matched };
}

// Tests start from fresh state.
export function reset_history_state(): void {
  pendingFeeds.clear();
}
