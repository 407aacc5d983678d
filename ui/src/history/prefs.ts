// History preferences, the privacy rule and the "Continue watching" list.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { is_under_folder } from '../player/format';
import { is_obj, read_json, write_json } from '../player/storage';
import { unexpected } from '../player/unexpected';

export interface HistoryPrefs {
  enabled: boolean;
  excluded: string[];
  linkPosters?: boolean;
}

export interface RecentItem {
  id: string;
  path: string;
  name: string;
  pos: number;
  dur: number;
  ts: number;
  poster: string | null;
}

export const HistoryStore = {
  prefs: signal<HistoryPrefs>({ enabled: true, excluded: [] }),
  recent: signal<RecentItem[]>([]),
};

export function parse_history_prefs(v: unknown): HistoryPrefs {
  if (!is_obj(v)) return { enabled: true, excluded: [] };
  const out: HistoryPrefs = {
    enabled: v.enabled !== false,
    excluded: Array.isArray(v.excluded) ? v.excluded.filter((f): f is string => typeof f === 'string') : [],
  };
  if (typeof v.linkPosters === 'boolean') out.linkPosters = v.linkPosters;
  return out;
}

export function is_private(path: string): boolean {
  const p = HistoryStore.prefs.value;
  if (!p.enabled) return true;
  return p.excluded.some((f) => is_under_folder(path, f));
}

export function link_posters_allowed(): boolean {
  return HistoryStore.prefs.value.linkPosters !== false;
}

function send_private_paths(): void {
  const p = HistoryStore.prefs.value;
  invoke('set_private_paths', { paths: p.excluded, all: !p.enabled }).catch(unexpected('set_private_paths'));
}

export function read_history_prefs(): void {
  HistoryStore.prefs.value = parse_history_prefs(read_json('halvane.history'));
  send_private_paths();
}

export function save_history_prefs(prefs: HistoryPrefs): void {
  HistoryStore.prefs.value = prefs;
  write_json('halvane.history', prefs);
  send_private_paths();
}

// Poster images are object URLs and must be let go of.
export function release_poster(item: RecentItem): void {
  if (item.poster) URL.revokeObjectURL(item.poster);
}
