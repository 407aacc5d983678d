// The play queue is mpv's playlist, mirrored with titles and small posters.
// Opening one file queues its folder (or its torrent) around it.
import { computed, signal } from '@preact/signals';
import { invoke } from '../native';
import { AUDIO_EXTENSIONS, VIDEO_EXTENSIONS } from '../player/extensions';
import { display_name, extension, Generation, is_audio_file, is_link, same_path } from '../player/format';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { set_external_dirs } from '../player/track_dirs';
import { PlayerStore } from '../player/store';
import type { TorrentFile } from '../player/stores';
import { read_number, read_text } from '../player/mpv_read';
import { neighbours } from '../tracks/neighbours';
import { read_pref, write_pref } from '../playback/prefs';
import { natural_compare, order_by_name, order_by_track_numbers, QUEUE_WINDOW, window_start, type TrackNumber } from './order';
import { unexpected } from '../player/unexpected';

export interface QueueEntry {
  index: number;
  path: string;
  title: string;
  named: boolean;
}

const MAX_POSTERS = 6;
const TITLES_DELAY_MS = 1200;
const POSTER_AT_S = 60;

export const PlaylistStore = {
  entries: signal<QueueEntry[]>([]),
  posters: signal<Record<string, string>>({}),
  queueFolder: signal(true),
  autoAdvance: signal(true),
  hasQueue: computed(() => PlayerStore.playlistCount.value > 1),
};

const PREF_KEY = 'halvane.playlist';

export function load_queue_prefs(): void {
  const v = read_pref(PREF_KEY) as Record<string, unknown> | null;
  if (!v || typeof v !== 'object') return;
  if (typeof v.queueFolder === 'boolean') PlaylistStore.queueFolder.value = v.queueFolder;
  if (typeof v.autoAdvance === 'boolean') PlaylistStore.autoAdvance.value = v.autoAdvance;
}

function save_prefs(): void {
  write_pref(PREF_KEY, { queueFolder: PlaylistStore.queueFolder.value, autoAdvance: PlaylistStore.autoAdvance.value });
}

export function set_queue_folder(on: boolean): void {
  PlaylistStore.queueFolder.value = on;
  save_prefs();
}

export function set_auto_advance(on: boolean): void {
  PlaylistStore.autoAdvance.value = on;
  save_prefs();
}

// Container titles, asked once per path for the life of the page.
const containerTitles = new Map<string, string>();
const asked = new Set<string>();
const generation = new Generation();
let titlesTimer: ReturnType<typeof setTimeout> | undefined;

const trimmed = (v: string | null): string | null => {
  const t = v?.trim() ?? '';
  return t === '' ? null : t;
};

export async function refresh_queue(): Promise<void> {
  const stale = generation.begin();
  let list: QueueEntry[] = [];
  try {
    const count = (await read_number('playlist/count', 'int64')) ?? 0;
    for (let n = 0; n < count; n++) {
      const path = trimmed(await read_text(`playlist/${n}/filename`));
      if (path === null) continue;
      const title = trimmed(await read_text(`playlist/${n}/title`)) ?? containerTitles.get(path) ?? null;
      list.push({ index: n, path, title: title ?? display_name(path), named: title !== null });
    }
  } catch {
    list = [];
  }
  if (stale()) return;
  PlaylistStore.entries.value = list;
  clearTimeout(titlesTimer);
  if (list.length >= 2) titlesTimer = setTimeout(() => void fetch_queue_titles(), TITLES_DELAY_MS);
}

export async function fetch_queue_titles(): Promise<void> {
  const paths = PlaylistStore.entries.value
    .filter((e) => !e.named && !is_link(e.path) && !asked.has(e.path))
    .map((e) => e.path);
  if (paths.length === 0) return;
  for (const p of paths) asked.add(p);
  let titles: (string | null)[] = [];
  try {
    titles = (await invoke('container_titles', { paths })) ?? [];
  } catch {
    return;
  }
  let arrived = false;
  paths.forEach((p, i) => {
    const t = trimmed(titles[i] ?? null);
    if (t !== null) {
      containerTitles.set(p, t);
      arrived = true;
    }
  });
  if (!arrived) return;
  PlaylistStore.entries.value = PlaylistStore.entries.value.map((e) => {
    const t = e.named ? undefined : containerTitles.get(e.path);
    return t === undefined ? e : { ...e, title: t, named: true };
  });
}

export function queue_neighbour(delta: number): QueueEntry | null {
  const entries = PlaylistStore.entries.value;
  let target = PlayerStore.playlistPos.value + delta;
  if (PlayerStore.loopMode.value === 'all' && entries.length > 0) {
    const n = PlayerStore.playlistCount.value > 0 ? PlayerStore.playlistCount.value : entries.length;
    target = ((target % n) + n) % n;
  }
  return entries.find((e) => e.index === target) ?? null;
}

export async function play_queue_entry(entry: QueueEntry): Promise<void> {
  await Promise.all([set_external_dirs(entry.path), neighbours.closeCurtain()]);
  try {
    await mpv_command('playlist-play-index', [entry.index]);
    await mpv_set_property('pause', false);
  } catch (err) {
    console.error('playlist-play-index failed:', err);
  }
}

export async function remove_queue_entry(index: number): Promise<void> {
  await mpv_command('playlist-remove', [index]).catch(unexpected('queue/queue: mpv_command playlist-remove'));
  await refresh_queue();
}

// Queues `paths` around the one at `index`, which is already playing.
export async function queue_window(paths: readonly string[], index: number, label: string): Promise<void> {
  if (index < 0 || paths.length < 2) return;
  const start = window_start(index, paths.length);
  const win = paths.slice(start, start + QUEUE_WINDOW);
  if (win.length < paths.length) {
    console.info(`[playlist] ${label} has ${paths.length} videos, queued ${win.length}`);
  }
  const at = index - start;
  for (const p of win.slice(at + 1)) await mpv_command('loadfile', [p, 'append']).catch(unexpected('queue/queue: mpv_command loadfile'));
  const earlier = win.slice(0, at);
  for (let i = 0; i < earlier.length; i++) {
    try {
      await mpv_command('loadfile', [earlier[i]!, 'insert-at', i]);
    } catch {
      break;
    }
  }
  await refresh_queue();
}

export async function track_number_order(files: readonly string[]): Promise<string[]> {
  const named = order_by_name(files);
  let numbers: TrackNumber[] | null = null;
  try {
    numbers = await invoke('audio_track_numbers', { paths: named });
  } catch {
    numbers = null;
  }
  return order_by_track_numbers(named, Array.isArray(numbers) ? numbers : null);
}

export async function queue_folder(path: string): Promise<void> {
  if (!PlaylistStore.queueFolder.value || is_link(path)) return;
  let all: string[] | null = null;
  try {
    all = await invoke('folder_entries', { path });
  } catch {
    all = null;
  }
  if (!Array.isArray(all)) return;
  const audio = is_audio_file(path);
  const exts = audio ? AUDIO_EXTENSIONS : VIDEO_EXTENSIONS;
  const kept = all.filter((p) => typeof p === 'string' && exts.includes(extension(p)));
  if (kept.length < 2) return;
  const ordered = audio ? await track_number_order(kept) : order_by_name(kept);
  const index = ordered.findIndex((p) => same_path(p, path));
  if (index < 0) {
    console.info('[playlist] opened file not found in its own folder', path, ordered[0]);
    return;
  }
  await queue_window(ordered, index, 'folder');
}

export async function queue_torrent_files(files: readonly TorrentFile[], url: string): Promise<void> {
  if (!PlaylistStore.queueFolder.value) return;
  const playing = files.find((f) => f.url === url);
  const exts = playing && is_audio_file(playing.path) ? AUDIO_EXTENSIONS : VIDEO_EXTENSIONS;
  const playable = files.filter((f) => exts.includes(extension(f.path)));
  if (playable.length < 2) return;
  const ordered = [...playable].sort((a, b) => natural_compare(a.path, b.path));
  await queue_window(ordered.map((f) => f.url), ordered.findIndex((f) => f.url === url), 'torrent');
}

// Opening exactly one file queues its folder; several are their own queue.
export async function queue_on_files_opened(paths: readonly string[]): Promise<void> {
  if (paths.length === 1) await queue_folder(paths[0]!);
  else await refresh_queue();
}

// ---- posters ----

let posterOrder: string[] = [];
let posterBusy = false;

export async function queue_poster(path: string): Promise<void> {
  if (is_link(path) || PlaylistStore.posters.value[path] !== undefined || posterBusy) return;
  posterBusy = true;
  try {
    const bytes = await invoke('poster_frame', { path, pos: POSTER_AT_S });
    if (!(bytes instanceof ArrayBuffer) || bytes.byteLength <= 8) return;
    const url = URL.createObjectURL(new Blob([bytes.slice(8)], { type: 'image/jpeg' }));
    const posters = { ...PlaylistStore.posters.value, [path]: url };
    posterOrder.push(path);
    while (posterOrder.length > MAX_POSTERS) {
      const old = posterOrder.shift()!;
      URL.revokeObjectURL(posters[old]!);
      delete posters[old];
    }
    PlaylistStore.posters.value = posters;
  } catch {
    // no poster for this entry
  } finally {
    posterBusy = false;
  }
}

export function drop_queue_posters(): void {
  for (const url of Object.values(PlaylistStore.posters.value)) URL.revokeObjectURL(url);
  posterOrder = [];
  PlaylistStore.posters.value = {};
}
