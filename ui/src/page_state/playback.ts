// The plain local forms of the playback operations and the queue, chapter
// and track reads the controls use. The playback facade, the queue and the
// track parts put their own in `playback`, `queue` and `links` when they
// start; these keep the controls working with mpv alone until then.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { display_name } from '../player/format';
import { mpv_command, mpv_get_property } from '../player/mpv';
import { PlayerStore, type Chapter, type Track } from '../player/store';

export interface QueueEntry {
  index: number;
  path: string;
  title: string;
}

export const queue = {
  entries: signal<QueueEntry[]>([]),
  // path → image URL of a poster already made
  posters: signal<Record<string, string>>({}),
  autoAdvance: signal(true),
  fetchPoster: (_path: string): void | Promise<void> => {},
};

const quiet = (p: Promise<unknown>) => p.catch(() => undefined);
const get = <T>(name: string, format: 'flag' | 'int64' | 'double' | 'string', fallback: T) =>
  mpv_get_property<T>(name, format).catch(() => fallback);

export type LoopMode = 'off' | 'all' | 'one';
const LOOP_NEXT: Record<LoopMode, LoopMode> = { off: 'all', all: 'one', one: 'off' };

export const playback = {
  togglePause: async (): Promise<void> => {
    if (!PlayerStore.hasFile.value) return;
    if (PlayerStore.eofReached.value) {
      await quiet(mpv_command('seek', [0, 'absolute']));
      await quiet(mpv_command('set', ['pause', 'no']));
    } else {
      await quiet(mpv_command('cycle', ['pause']));
    }
  },
  setVolume: (v: number): void => void quiet(mpv_command('set', ['volume', String(v)])),
  toggleMute: (): void => void quiet(mpv_command('cycle', ['mute'])),
  setSpeed: (v: number): void => void quiet(mpv_command('set', ['speed', String(v)])),
  stepQueue: (d: 1 | -1): void => void quiet(mpv_command(d > 0 ? 'playlist-next' : 'playlist-prev')),
  playEntry: async (e: QueueEntry): Promise<void> => {
    await quiet(mpv_command('playlist-play-index', [e.index]));
    await quiet(mpv_command('set', ['pause', 'no']));
  },
  goToChapter: (c: Chapter): void => void quiet(mpv_command('set', ['chapter', String(c.index)])),
  stepChapter: (d: 1 | -1): void => void quiet(mpv_command('add', ['chapter', d])),
  cycleLoop: (): void => {
    const next = LOOP_NEXT[PlayerStore.loopMode.value];
    PlayerStore.loopMode.value = next;
    void quiet(mpv_command('set', ['loop-file', next === 'one' ? 'inf' : 'no']));
    void quiet(mpv_command('set', ['loop-playlist', next === 'all' ? 'inf' : 'no']));
  },
  chooseTrack: async (kind: 'audio' | 'sub', t: Track | null): Promise<void> => {
    await quiet(mpv_command('set', [kind === 'audio' ? 'aid' : 'sid', t ? String(t.id) : 'no']));
    await read_tracks();
  },
  removeEntry: async (e: QueueEntry): Promise<void> => {
    await quiet(mpv_command('playlist-remove', [e.index]));
    await read_queue();
  },
  toggleFullscreen: (): void => {},
  minimize: (): void => void quiet(invoke('plugin:window|minimize', { label: 'main' })),
  close: (): void => void quiet(invoke('plugin:window|close', { label: 'main' })),
};

export async function read_queue(): Promise<void> {
  const n = await get<number>('playlist/count', 'int64', 0);
  const out: QueueEntry[] = [];
  for (let i = 0; i < Math.min(n, 1000); i++) {
    const path = (await get<string>(`playlist/${i}/filename`, 'string', '')).trim();
    if (!path) continue;
    const title = (await get<string>(`playlist/${i}/title`, 'string', '')).trim();
    out.push({ index: i, path, title: title || display_name(path) });
  }
  queue.entries.value = out;
}

export async function read_chapters(): Promise<void> {
  const n = await get<number>('chapter-list/count', 'int64', 0);
  const out: Chapter[] = [];
  for (let i = 0; i < Math.min(n, 1000); i++) {
    const time = await get<number>(`chapter-list/${i}/time`, 'double', 0);
    const title = (await get<string>(`chapter-list/${i}/title`, 'string', '')).trim();
    out.push({ index: i, time, title: title || null });
  }
  PlayerStore.chapters.value = out;
}

export async function read_tracks(): Promise<void> {
  const n = await get<number>('track-list/count', 'int64', 0);
  const audio: Track[] = [];
  const subs: Track[] = [];
  for (let i = 0; i < Math.min(n, 500); i++) {
    const p = (k: string) => `track-list/${i}/${k}`;
    const type = await get<string>(p('type'), 'string', '');
    if (type !== 'audio' && type !== 'sub') continue;
    const lang = (await get<string>(p('lang'), 'string', '')) || null;
    const title = (await get<string>(p('title'), 'string', '')) || null;
    const t: Track = {
      id: await get<number>(p('id'), 'int64', 0),
      selected: await get<boolean>(p('selected'), 'flag', false),
      secondary: false,
      label: '',
      lang,
      title,
      codec: (await get<string>(p('codec'), 'string', '')) || null,
      forced: await get<boolean>(p('forced'), 'flag', false),
      external: await get<boolean>(p('external'), 'flag', false),
      path: (await get<string>(p('external-filename'), 'string', '')) || null,
      channels: null,
    };
    t.label = [title, lang].filter(Boolean).join(' · ') || `Track ${t.id}`;
    (type === 'audio' ? audio : subs).push(t);
  }
  const second = await get<number>('secondary-sid', 'int64', 0);
  for (const t of subs) t.secondary = t.id === second;
  PlayerStore.audioTracks.value = audio;
  PlayerStore.subTracks.value = subs;
}
