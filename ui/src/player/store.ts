// PlayerStore: the page's one mirror of libmpv's state.
import { computed, signal } from '@preact/signals';
import { display_name } from './format';

export interface Track {
  id: number;
  selected: boolean;
  secondary: boolean;
  label: string;
  lang: string | null;
  title: string | null;
  codec: string | null;
  forced: boolean;
  external: boolean;
  path: string | null;
  channels: number | null;
}

export interface Chapter {
  index: number;
  time: number;
  title: string | null;
}

export interface DropCounter {
  count: number;
  last: { delta: number; at: number } | null;
}

// A new count below the last one means a new file restarted the count.
export function feed_drop_counter(c: DropCounter, value: number | null, now = Date.now()): DropCounter {
  const n = value ?? 0;
  let last = c.last;
  if (n < c.count) last = null;
  else if (n > c.count) last = { delta: n - c.count, at: now };
  return { count: n, last };
}

export type Dims = { w: number; h: number; dw: number; dh: number; rotate: number };
export type Osd = { w: number; h: number; ml: number; mr: number; mt: number; mb: number };

function createPlayerStore() {
  const s = {
    ready: signal(false),
    initError: signal<string | null>(null),
    confError: signal<string | null>(null),
    paused: signal(false),
    timePos: signal(0),
    duration: signal(0),
    filename: signal<string | null>(null),
    filePath: signal<string | null>(null),
    mediaTitle: signal<string | null>(null),
    volume: signal(100),
    muted: signal(false),
    speed: signal(1),
    subDelay: signal(0),
    audioDelay: signal(0),
    subSpeed: signal(1),
    loopMode: signal<'off' | 'all' | 'one'>('off'),
    eofReached: signal(false),
    playlistPos: signal(0),
    playlistCount: signal(0),
    videoW: signal(0),
    videoH: signal(0),
    voRotate: signal(0),
    voConfigured: signal(false),
    audioTracks: signal<Track[]>([]),
    subTracks: signal<Track[]>([]),
    pictureTracks: signal(0),
    tracksOf: signal<string | null>(null),
    subText: signal(''),
    secondBox: signal(''),
    mainBox: signal(''),
    cacheBuffering: signal<number | null>(null),
    stalled: signal(false),
    dropVo: signal<DropCounter>({ count: 0, last: null }),
    dropDecoder: signal<DropCounter>({ count: 0, last: null }),
    loopA: signal<number | null>(null),
    loopB: signal<number | null>(null),
    normalize: signal(false),
    amplify: signal(true),
    sdrColor: signal<'mpv' | 'system'>('mpv'),
    sourceTransfer: signal<string | null>(null),
    decoded: signal<Dims>({ w: 0, h: 0, dw: 0, dh: 0, rotate: 0 }),
    osd: signal<Osd>({ w: 0, h: 0, ml: 0, mr: 0, mt: 0, mb: 0 }),
    videoRotate: signal(0),
    aspectOverride: signal(-2),
    panscan: signal(0),
    videoCrop: signal(''),
    chapters: signal<Chapter[]>([]),
    chapterIndex: signal(-1),
    mpvConfPath: signal<string | null>(null),
  };
  return {
    ...s,
    hasFile: computed(() => s.filename.value !== null),
    hasChapters: computed(() => s.chapters.value.length > 1),
    hasAbLoop: computed(() => s.loopA.value !== null && s.loopB.value !== null),
    displayTitle: computed(() => {
      const t = s.mediaTitle.value;
      if (t) return t;
      const f = s.filename.value;
      return f !== null ? display_name(f) : 'Halvane';
    }),
  };
}

export type PlayerStoreT = ReturnType<typeof createPlayerStore>;
export let PlayerStore: PlayerStoreT = createPlayerStore();

// Tests start from a fresh store.
export function reset_player_store(): void {
  PlayerStore = createPlayerStore();
}
