// Remembered titles of links, subtitles the program downloaded, and the
// recent links.
import { invoke } from '../native';
import { media_id } from './ids';
import { HistoryStore, is_private } from './prefs';
import { read_list, read_object, write_json } from '../player/storage';

const TITLES = 'halvane.titles';
const SUBS = 'halvane.subs';
const LINKS = 'halvane.links';

export function remember_title(link: string, title: string | null): void {
  if (!title || title.trim() === '' || is_private(link)) return;
  const store = read_object<unknown>(TITLES);
  const id = media_id(link);
  if (store[id] === title) return;
  store[id] = title;
  const keys = Object.keys(store);
  // Insertion order: the earliest keys go first.
  for (const k of keys.slice(0, Math.max(0, keys.length - 200))) delete store[k];
  write_json(TITLES, store);
}

export function remembered_title(link: string): string | null {
  if (is_private(link)) return null;
  const t = read_object<unknown>(TITLES)[media_id(link)];
  return typeof t === 'string' ? t : null;
}

export async function oembed_title_cached(link: string): Promise<string | null> {
  if (is_private(link)) return null;
  const known = remembered_title(link);
  if (known) return known;
  try {
    const t = await invoke('oembed_title', { url: link });
    if (typeof t === 'string' && t.trim() !== '') {
      remember_title(link, t);
      return t;
    }
  } catch {
    // no title from the site
  }
  return null;
}

const texts = (key: string) => read_list(key).filter((v): v is string => typeof v === 'string');

export function remember_downloaded_sub(path: string): void {
  if (!HistoryStore.prefs.value.enabled || is_private(path)) return;
  write_json(SUBS, [path, ...texts(SUBS).filter((p) => p !== path)].slice(0, 200));
}

export function is_downloaded_sub(path: string): boolean {
  return texts(SUBS).includes(path);
}

export function forget_downloaded_sub(path: string): void {
  const list = texts(SUBS);
  if (list.includes(path)) write_json(SUBS, list.filter((p) => p !== path));
}

export function recent_links(): string[] {
  return HistoryStore.prefs.value.enabled ? texts(LINKS) : [];
}

export function add_recent_link(link: string): void {
  if (!HistoryStore.prefs.value.enabled) return;
  const id = media_id(link);
  write_json(LINKS, [link, ...texts(LINKS).filter((l) => media_id(l) !== id)].slice(0, 8));
}

export function remove_recent_link(link: string): void {
  write_json(LINKS, texts(LINKS).filter((l) => l !== link));
}

export function clear_recent_links(): void {
  write_json(LINKS, []);
}
