// Track choices kept per file and per folder in local storage. This is the
// least the track restore needs; the history screen owns the full store
// (privacy, delays, crops) and plugs its own in through `neighbours`.
import { parse_torrent_stream_url } from '../player/open';
import { is_link } from '../player/format';
import type { ChoiceField, TrackMemory } from '../playback/neighbours';
import { as_choice, type TrackChoice } from './match';

const FILES = 'halvane.tracks';
const FOLDERS = 'halvane.tracks.folder';

type Entry = Record<string, unknown> & { ts?: number };

function item_id(path: string): string {
  const t = parse_torrent_stream_url(path);
  if (t) return `torrent:${t.infoHash}/${t.index}`;
  return is_link(path) ? path.trim() : path;
}

function folder_id(path: string): string | null {
  const t = parse_torrent_stream_url(path);
  if (t) return `torrent:${t.infoHash}/`;
  if (is_link(path)) return null;
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return (i <= 0 ? path : path.slice(0, i)).toLowerCase();
}

function read_map(key: string): Record<string, Entry> {
  try {
    const v = JSON.parse(localStorage.getItem(key) ?? '{}') as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, Entry>) : {};
  } catch {
    return {};
  }
}

function write_capped(key: string, map: Record<string, Entry>, cap: number): void {
  const keys = Object.keys(map);
  if (keys.length > cap) {
    keys.sort((a, b) => (Number(map[a]?.ts) || 0) - (Number(map[b]?.ts) || 0));
    for (const k of keys.slice(0, keys.length - cap)) delete map[k];
  }
  try {
    localStorage.setItem(key, JSON.stringify(map));
  } catch {
    // a failed write is ignored
  }
}

function put(key: string, id: string, field: ChoiceField, value: TrackChoice, cap: number): void {
  const map = read_map(key);
  const entry: Entry = map[id] && typeof map[id] === 'object' ? map[id]! : {};
  entry[field] = value;
  entry.ts = Date.now();
  map[id] = entry;
  write_capped(key, map, cap);
}

const legacy_text = (v: unknown): string | null =>
  typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : null;

export const localTrackMemory: TrackMemory = {
  remember(path, field, value) {
    put(FILES, item_id(path), field, value, 300);
    const folder = folder_id(path);
    if (folder !== null) put(FOLDERS, folder, field, value, 200);
  },
  lookup(path, field) {
    const own = as_choice(read_map(FILES)[item_id(path)]?.[field]);
    if (own !== null) return own;
    const folder = folder_id(path);
    return folder === null ? null : as_choice(read_map(FOLDERS)[folder]?.[field]);
  },
  legacy(path) {
    const e = read_map(FILES)[item_id(path)];
    return { aid: legacy_text(e?.aid), sid: legacy_text(e?.sid) };
  },
};
