// The preview client: storyboard pictures at once, the exact frame after the
// pointer rests, both from the native thumbnail service.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { is_link } from '../player/format';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { PlayerStore } from '../player/store';
import { bufferedBands } from './deps';
import { in_downloaded } from './marks';
import { SeekPrefs } from './store';

export const ThumbPreviewStore = {
  available: signal(false),
  partial: signal(false),
  src: signal<string | null>(null),
  fading: signal<string | null>(null),
  loading: signal(false),
};

const EXACT_CAP = 48;
const FAST_GAP_MS = 80;
const EXACT_REST_MS = 70;
const FADE_MS = 260;

// Image handles by the key of their picture. Map order is the use order.
const fastMap = new Map<number, string>();
const exactMap = new Map<number, string>();

const st = {
  suspended: false,
  startedFor: null as string | null,
  lookupFor: null as string | null,
  usePath: null as string | null,
  getter: null as (() => number | null) | null,
  exactTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  fastTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  fadeTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  lastFastAt: -Infinity,
  seq: 0,
  exactInFlight: false,
  exactPending: false,
  lastExact: null as { t: number; src: string } | null,
};

export function reset_previews(): void {
  const p = ThumbPreviewStore;
  p.available.value = false;
  p.partial.value = false;
  st.usePath = null;
  clearTimeout(st.exactTimer);
  clearTimeout(st.fastTimer);
  clearTimeout(st.fadeTimer);
  st.exactTimer = st.fastTimer = st.fadeTimer = undefined;
  p.fading.value = null;
  for (const url of [...fastMap.values(), ...exactMap.values()]) URL.revokeObjectURL(url);
  fastMap.clear();
  exactMap.clear();
  st.lastExact = null;
  st.exactPending = false;
  p.src.value = null;
}

// `key` is the playing path; `file` the local file the pictures come from.
async function start_local(key: string, file: string, duration: number): Promise<void> {
  st.startedFor = key;
  reset_previews();
  try {
    await invoke('thumb_start', { path: file, duration });
    if (st.startedFor !== key) return;
    st.usePath = file;
    ThumbPreviewStore.available.value = true;
    ThumbPreviewStore.partial.value = false;
  } catch (err) {
    if (st.startedFor === key) ThumbPreviewStore.available.value = false;
    console.warn('thumb_start failed:', err);
  }
}

export async function start_previews(): Promise<void> {
  const path = PlayerStore.filePath.value;
  const duration = PlayerStore.duration.value;
  if (st.suspended || !path || !(duration > 0) || st.startedFor === path) return;
  const torrent = parse_torrent_stream_url(path);
  if (torrent) {
    if (st.lookupFor === path) return;
    st.lookupFor = path;
    let local: { path: string; complete: boolean } | null = null;
    try {
      local = await invoke('torrent_local_path', torrent);
    } catch {
      local = null;
    } finally {
      if (st.lookupFor === path) st.lookupFor = null;
    }
    if (!local || PlayerStore.filePath.value !== path) return;
    if (local.complete) {
      await start_local(path, local.path, duration);
    } else if (local.path !== st.usePath) {
      reset_previews();
      st.usePath = local.path;
      ThumbPreviewStore.available.value = true;
      ThumbPreviewStore.partial.value = true;
    }
    return;
  }
  if (is_link(path)) return;
  await start_local(path, path, duration);
}

export function suspend_previews(on: boolean): void {
  if (st.suspended === on) return;
  st.suspended = on;
  if (on) {
    st.startedFor = null;
    reset_previews();
  } else {
    void start_previews();
  }
}

export function set_exact_preview(on: boolean): void {
  SeekPrefs.exact.value = on;
  try {
    localStorage.setItem('halvane.thumbs', JSON.stringify({ exact: on }));
  } catch {
    // not kept
  }
  if (!on) {
    clearTimeout(st.exactTimer);
    st.exactTimer = undefined;
    st.exactPending = false;
  }
}

function show_fast_or_exact(exact: boolean, key: number, bytes: ArrayBuffer, t: number): void {
  const map = exact ? exactMap : fastMap;
  let url = map.get(key);
  if (url !== undefined) {
    map.delete(key);
    map.set(key, url);
  } else {
    url = URL.createObjectURL(new Blob([bytes.slice(8)], { type: 'image/jpeg' }));
    map.set(key, url);
    if (exact) {
      while (exactMap.size > EXACT_CAP) {
        const [oldKey, oldUrl] = exactMap.entries().next().value as [number, string];
        exactMap.delete(oldKey);
        URL.revokeObjectURL(oldUrl);
      }
    }
  }
  const p = ThumbPreviewStore;
  clearTimeout(st.fadeTimer);
  st.fadeTimer = undefined;
  if (exact && st.lastExact && st.lastExact.src !== url && p.src.value === st.lastExact.src) {
    p.fading.value = st.lastExact.src;
    st.fadeTimer = setTimeout(() => (p.fading.value = null), FADE_MS);
  } else {
    p.fading.value = null;
  }
  p.src.value = url;
  p.loading.value = false;
  if (exact) st.lastExact = { t, src: url };
}

async function request(t: number, exact: boolean): Promise<void> {
  const path = st.usePath;
  if (path === null) return;
  const p = ThumbPreviewStore;
  if (p.partial.value && !in_downloaded(t, PlayerStore.duration.value, bufferedBands.value)) {
    p.src.value = null;
    return;
  }
  const seq = ++st.seq;
  if (!exact) p.loading.value = true;
  let bytes: ArrayBuffer;
  try {
    bytes = await invoke('thumb_get', { path, pos: t, exact });
  } catch (err) {
    if (seq === st.seq) p.loading.value = false;
    console.warn('thumb_get failed:', err);
    return;
  }
  if (seq !== st.seq || path !== st.usePath) return;
  if (!(bytes instanceof ArrayBuffer) || bytes.byteLength <= 8) {
    p.loading.value = false;
    return;
  }
  const key = new DataView(bytes).getFloat64(0, true);
  show_fast_or_exact(exact, key, bytes, t);
}

function fast_request(): void {
  const t = st.getter?.() ?? null;
  if (t === null) return;
  st.lastFastAt = performance.now();
  void request(t, false);
}

async function exact_request(): Promise<void> {
  st.exactTimer = undefined;
  const t = st.getter?.() ?? null;
  if (t === null) return;
  const last = st.lastExact;
  if (last && Math.abs(t - last.t) < 1e-6 && ThumbPreviewStore.src.value === last.src) return;
  if (st.exactInFlight) {
    st.exactPending = true;
    return;
  }
  clearTimeout(st.fastTimer);
  st.fastTimer = undefined;
  st.exactInFlight = true;
  try {
    await request(t, true);
  } finally {
    st.exactInFlight = false;
  }
  if (st.exactPending) {
    st.exactPending = false;
    await exact_request();
  }
}

export function request_preview(_t: number, getter: () => number | null): void {
  if (st.usePath === null) return;
  st.getter = getter;
  clearTimeout(st.exactTimer);
  st.exactTimer = undefined;
  const partial = ThumbPreviewStore.partial.value;
  if (SeekPrefs.exact.value || partial) st.exactTimer = setTimeout(() => void exact_request(), EXACT_REST_MS);
  if (partial) return;
  const elapsed = performance.now() - st.lastFastAt;
  if (elapsed < FAST_GAP_MS) {
    clearTimeout(st.fastTimer);
    st.fastTimer = setTimeout(() => {
      st.fastTimer = undefined;
      fast_request();
    }, FAST_GAP_MS + 5 - elapsed);
  } else {
    clearTimeout(st.fastTimer);
    st.fastTimer = undefined;
    fast_request();
  }
}

export function previews_path(): string | null {
  return st.usePath;
}

// Tests start from nothing.
export function forget_preview_state(): void {
  reset_previews();
  st.suspended = false;
  st.startedFor = null;
  st.lookupFor = null;
  st.getter = null;
  st.lastFastAt = -Infinity;
  st.seq = 0;
  st.exactInFlight = false;
}
