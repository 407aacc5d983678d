// Player page start-up: mpv with the program's options, the observed
// properties, the one-second tick, the pending-files intake and shut-down.
import { invoke, listen } from '../native';
import { hooks, set_hooks, type PlayerHooks } from './hooks';
import { mpv_command, mpv_destroy, mpv_get_property, mpv_init, mpv_observe, type MpvValue } from './mpv';
import { attach_pending_tracks, add_torrent_subs, open_paths, set_external_dirs } from './open';
import { apply_property, lastTimePosAt, OBSERVED, observed_properties, propertyHooks } from './properties';
import { PlayerStore } from './store';
import { LinkDialogStore, SettingsStore, ytdlpState } from './stores';
import { toast } from './toast';
import { DEFAULT_SUB_DIRS } from './open';
import { stored_amplify, stored_loop_mode } from '../playback/controls';
import { start_playback_parts } from '../playback/wire';
import { history_start, history_tick } from '../history/wire';
import { seekbar_start } from '../seekbar/wire';

export const ui = {
  startScreen: { value: true },
  awaitingFile: false,
};

function stored<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : (JSON.parse(raw) as T);
  } catch {
    return fallback;
  }
}

async function optional<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T | null> {
  try {
    return await invoke<T>(cmd, args);
  } catch {
    return null;
  }
}

export type LoopMode = 'off' | 'all' | 'one';

export function loop_values(mode: LoopMode): { file: string; playlist: string } {
  return { file: mode === 'one' ? 'inf' : 'no', playlist: mode === 'all' ? 'inf' : 'no' };
}

export async function build_initial_options(): Promise<Record<string, MpvValue>> {
  const amplify = PlayerStore.amplify.value;
  const volumeMax = amplify ? 200 : 100;
  const volume = Math.min(Number(stored<number>('halvane.volume', 100)) || 0, volumeMax);
  const loop = loop_values(PlayerStore.loopMode.value);
  const o: Record<string, MpvValue> = {
    vo: 'gpu-next',
    hwdec: 'auto-safe',
    'force-window': 'yes',
    'input-default-bindings': 'no',
    osc: 'no',
    'hr-seek': 'yes',
    'media-controls': 'yes',
    'sub-clear-on-seek': 'yes',
    'sub-auto': 'fuzzy',
    'secondary-sub-visibility': 'no',
    'sub-file-paths': DEFAULT_SUB_DIRS.join(';'),
    'audio-file-auto': 'fuzzy',
    'audio-display': 'no',
    'volume-max': volumeMax,
    'screenshot-png-compression': 3,
    volume,
    ytdl: 'yes',
    'keep-open': 'always',
    'loop-file': loop.file,
    'loop-playlist': loop.playlist,
  };
  const logPath = await optional<string>('diag_mpv_log_path');
  if (logPath) o['log-file'] = logPath;
  const shaderDir = await optional<string>('mpv_shader_cache_dir');
  if (shaderDir) o['gpu-shader-cache-dir'] = shaderDir;
  try {
    const fonts = await invoke<string | null>('subtitle_fonts_dir');
    if (fonts) o['sub-fonts-dir'] = fonts;
  } catch (err) {
    console.error('subtitle_fonts_dir failed:', err);
  }
  const wid = await optional<number>('mpv_wid');
  if (wid !== null && wid !== undefined) o.wid = wid;
  return o;
}

function load_error_text(err: { code: number; message: string; missing: string[] } | null, fallback: string): string {
  if (!err) return fallback;
  let text = `Windows could not load libmpv-2.dll: ${err.message} (code ${err.code}).`;
  if (err.missing?.length) text += ` Not found: ${err.missing.join(', ')}.`;
  return text;
}

export let userOptionNames = new Set<string>();

// Waits other parts of the page use.
const restartWaiters = new Set<() => void>();
const timePosWaiters = new Set<() => void>();

// A wait of `ms` that any of `waiters` being called cuts short.
function cut_short_wait(waiters: Set<() => void>, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(t);
      waiters.delete(done);
      resolve();
    };
    const t = setTimeout(done, ms);
    waiters.add(done);
  });
}

export const sleep_until_restart = (ms: number) => cut_short_wait(restartWaiters, ms);
export const wait_time_pos_change = (ms: number) => cut_short_wait(timePosWaiters, ms);

propertyHooks.timePosChanged = () => {
  for (const w of [...timePosWaiters]) w();
};

export async function refresh_properties(): Promise<void> {
  if (!PlayerStore.ready.value) return;
  for (const o of OBSERVED) {
    if (!o.tick) continue;
    try {
      apply_property(o.name, await mpv_get_property(o.name, o.format));
    } catch {
      if (o.nullable) apply_property(o.name, null);
    }
  }
}

export function interpolated_time(now = performance.now()): number {
  const s = PlayerStore;
  if (s.paused.value || s.eofReached.value || lastTimePosAt === null) return s.timePos.value;
  const gap = (now - lastTimePosAt) / 1000;
  return gap <= 1 ? s.timePos.value + gap * s.speed.value : s.timePos.value;
}

// Re-reads of tracks and chapters belong to their own screens; they hook in here.
export const readers = {
  tracks: async (): Promise<void> => {},
  chapters: async (): Promise<void> => {},
};

export async function mpv_start(h: PlayerHooks): Promise<(() => void)[]> {
  set_hooks(h);
  const s = PlayerStore;
  s.amplify.value = stored_amplify();
  void optional<{ path: string | null; managed: boolean; version: string | null }>('ytdlp_status').then((st) => {
    if (!st) return;
    ytdlpState.value = { path: st.path ?? null, managed: !!st.managed, version: st.version ?? null };
    if (st.path) void mpv_command('set', ['script-opts', `ytdl_hook-ytdl_path=${st.path}`]).catch(() => undefined);
  });
  s.loopMode.value = stored_loop_mode();

  const defaults = await build_initial_options();
  const observedProperties = observed_properties();
  let user: Record<string, string> = {};
  try {
    const conf = await invoke<{ path: string; options: [string, string][] }>('user_mpv_conf');
    s.mpvConfPath.value = conf.path;
    for (const [k, v] of conf.options) user[k] = v;
  } catch (err) {
    console.error('user_mpv_conf failed:', err);
    user = {};
  }
  let started = false;
  if (Object.keys(user).length) {
    try {
      await mpv_init({ initialOptions: { ...defaults, ...user }, observedProperties });
      userOptionNames = new Set(Object.keys(user));
      started = true;
    } catch (err) {
      s.confError.value = String(err);
      console.error('mpv refused something from mpv.conf; starting without it:', err);
    }
  }
  if (!started) {
    try {
      await mpv_init({ initialOptions: defaults, observedProperties });
    } catch (err) {
      const loadErr = await optional<{ code: number; message: string; missing: string[] }>('libmpv_load_error');
      s.initError.value = load_error_text(loadErr, String(err));
      return [];
    }
  }
  s.ready.value = true;
  if (s.confError.value) toast('mpv.conf was not applied', { sub: s.confError.value });

  const unObserve = mpv_observe((ev) => {
    switch (ev.event) {
      case 'property-change':
        if (ev.name === null) return;
        apply_property(ev.name, ev.data);
        hooks.property?.(ev.name, ev.data);
        break;
      case 'file-loaded':
        void readers.tracks();
        void readers.chapters();
        void attach_pending_tracks();
        void add_torrent_subs();
        hooks.fileLoaded?.();
        break;
      case 'end-file':
        if (ev.reason === 'error') hooks.loadFailed?.();
        break;
      case 'playback-restart':
        for (const w of [...restartWaiters]) w();
        hooks.playbackRestart?.();
        break;
      case 'queue-overflow':
        void refresh_properties();
        void readers.tracks();
        void readers.chapters();
        break;
    }
  });
  void start_playback_parts();
  try {
    SettingsStore.bitstream.value = !!(await mpv_get_property<string>('audio-spdif', 'string'));
  } catch {
    SettingsStore.bitstream.value = false;
  }
  await refresh_properties();
  return [unObserve];
}

let taking = false;

export async function take_pending(): Promise<void> {
  if (taking) return;
  taking = true;
  try {
    if (await optional<boolean>('take_fullscreen_request')) fullscreen.enter();
    const files = (await optional<string[]>('take_pending_files')) ?? [];
    if (files.length) await open_paths(files);
  } finally {
    taking = false;
  }
}

export const fullscreen = {
  enter: (): void => {},
};

const stops: (() => void)[] = [];

export function read_resume_marker(): string | null {
  try {
    const raw = localStorage.getItem('halvane.resume');
    localStorage.removeItem('halvane.resume');
    return raw;
  } catch {
    return null;
  }
}

function default_hooks(): PlayerHooks {
  return {
    beforeLoad: (path) => set_external_dirs(path),
    property: (name, data) => {
      if (name === 'filename' && data === null) {
        setTimeout(() => {
          if (!ui.awaitingFile && PlayerStore.filename.value === null) ui.startScreen.value = true;
        }, 300);
      } else if (name === 'filename') {
        ui.startScreen.value = false;
      }
    },
  };
}

export async function page_start(h: PlayerHooks = default_hooks()): Promise<void> {
  const files = (await optional<string[]>('take_pending_files')) ?? [];
  const marker = read_resume_marker();
  if (files.length || marker) {
    ui.startScreen.value = false;
    ui.awaitingFile = true;
  }
  const history = history_start(files, marker);
  stops.push(history.stop, seekbar_start());
  await invoke('plugin:window|show', { label: 'main' }).catch(() => undefined);
  await invoke('plugin:window|set_focus', { label: 'main' }).catch(() => undefined);
  stops.push(
    listen<number>('halvane://ytdlp-progress', (pct) => {
      if (LinkDialogStore.ytdlpBusy.value) LinkDialogStore.ytdlpPct.value = pct;
    }),
  );
  stops.push(...(await mpv_start(h)));
  if (PlayerStore.initError.value) return;
  const tick = setInterval(() => void refresh_properties().then(history_tick), 1000);
  stops.push(() => clearInterval(tick));
  stops.push(
    listen<{ type?: string; paths?: string[] }>('halvane://drag-drop', (ev) => {
      if (ev?.type === 'drop' && ev.paths?.length) void open_paths(ev.paths);
    }),
  );
  stops.push(listen('halvane://open-file', () => void take_pending()));
  const onFocus = () => void take_pending();
  window.addEventListener('focus', onFocus);
  stops.push(() => window.removeEventListener('focus', onFocus));
  if (await optional<boolean>('take_fullscreen_request')) fullscreen.enter();
  ui.awaitingFile = false;
  await optional('open_file_ready');
  if (files.length) await open_paths(files);
  else if (history.reopen !== null) await open_paths([history.reopen]);
}

export function page_stop(): void {
  for (const stop of stops.splice(0)) stop();
  if (PlayerStore.ready.value) void mpv_destroy().catch(() => undefined);
}
