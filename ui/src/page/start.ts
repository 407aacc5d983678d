// Player page start-up: mpv with the program's options, the observed
// properties, the one-second tick, the pending-files intake and shut-down.
import { type Answer, type Args, type CommandName, invoke, listen } from '../native';
import { note_open_attempt, show_open_failure } from '../player/open_failure';
import { deep_links_start } from './deep_links';
import { note_user_options } from '../upscale/upscale';
import { hooks, set_hooks, type PlayerHooks } from '../player/hooks';
import { mpv_command, mpv_destroy, mpv_get_property, mpv_init, mpv_observe, type MpvValue } from '../player/mpv';
import { attach_pending_tracks, add_torrent_subs, open_paths } from '../open/open';
import { parts, scripts } from './page_parts';
import { apply_property, observed_properties } from '../player/properties';
import { refresh_properties, ui } from '../player/running';
import { PlayerStore } from '../player/store';
import { LinkDialogStore, SecondSubStore, SettingsStore, ytdlpState } from '../player/stores';
import { toast } from '../player/toast';
import { set_user_option_names } from '../player/user_options';
import { torrent_item_id } from '../player/torrent_url';
import { DEFAULT_SUB_DIRS } from '../player/track_dirs';
import { playback_restarted } from '../player/waits';
import { stored_amplify, stored_loop_mode } from '../playback/controls';
import { start_playback_parts } from './playback_wire';
import { history_start, history_tick } from './history_wire';
import { seekbar_start } from './seekbar_wire';
import { chrome, links } from '../page_state/links';
import { show_start_screen as route_show_start_screen } from '../page_state/routing';
import { close_menus, close_menus_outside } from '../page_state/ui_store';
import { t } from '../i18n/locale';
import { report_unexpected, unexpected } from '../player/unexpected';

function stored<T>(key: string, fallback: T): T {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? fallback : (JSON.parse(raw) as T);
  } catch {
    return fallback;
  }
}

// A command whose failure reads as no answer: the start goes on without it.
async function optional<K extends CommandName>(
  cmd: K,
  ...args: Record<never, never> extends Args<K> ? [Args<K>?] : [Args<K>]
): Promise<Answer<K> | null> {
  try {
    return await invoke(cmd, ...args);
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
    'sub-file-paths': [...DEFAULT_SUB_DIRS],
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
  // Asked together: each answer is a round trip the player's start waits on.
  const [logPath, shaderDir, fonts, wid] = await Promise.all([
    optional('diag_mpv_log_path'),
    optional('mpv_shader_cache_dir'),
    invoke('subtitle_fonts_dir').catch((err: unknown) => {
      report_unexpected('subtitle_fonts_dir', err);
      return null;
    }),
    optional('mpv_wid'),
  ]);
  if (logPath) o['log-file'] = logPath;
  if (shaderDir) o['gpu-shader-cache-dir'] = shaderDir;
  if (fonts) o['sub-fonts-dir'] = fonts;
  if (wid !== null && wid !== undefined) o.wid = wid;
  return o;
}

function load_error_text(err: { code: number; message: string; missing: string[] } | null, fallback: string): string {
  if (!err) return fallback;
  let text = t('error.mpv_load', { reason: err.message, code: err.code });
  if (err.missing?.length) text += ` ${t('error.mpv_missing', { names: err.missing.join(', ') })}`;
  return text;
}

export async function mpv_start(h: PlayerHooks): Promise<(() => void)[]> {
  set_hooks(h);
  const s = PlayerStore;
  s.amplify.value = stored_amplify();
  void optional('ytdlp_status').then((st) => {
    if (!st) return;
    ytdlpState.value = { path: st.path ?? null, managed: !!st.managed, version: st.version ?? null };
    if (st.path) void mpv_command('set', ['script-opts', `ytdl_hook-ytdl_path=${st.path}`]).catch(unexpected('page/start: mpv_command set'));
  });
  s.loopMode.value = stored_loop_mode();

  const [defaults, conf] = await Promise.all([
    build_initial_options(),
    invoke('user_mpv_conf').catch((err: unknown) => {
      report_unexpected('user_mpv_conf', err);
      return null;
    }),
  ]);
  const observedProperties = observed_properties();
  const user: Record<string, string> = {};
  if (conf) {
    s.mpvConfPath.value = conf.path;
    for (const [k, v] of conf.options) user[k] = v;
  }
  let started = false;
  if (Object.keys(user).length) {
    try {
      await mpv_init({ initialOptions: { ...defaults, ...user }, observedProperties });
      set_user_option_names(Object.keys(user));
      // Only a conf mpv took leaves the shaders to the user.
      note_user_options(Object.keys(user));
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
      const loadErr = await optional('libmpv_load_error');
      s.initError.value = load_error_text(loadErr, String(err));
      return [];
    }
  }
  s.ready.value = true;
  if (s.confError.value) toast(t('osd.conf_ignored'), { sub: s.confError.value });

  const unObserve = mpv_observe((ev) => {
    switch (ev.event) {
      case 'property-change':
        if (ev.name === null) return;
        apply_property(ev.name, ev.data);
        if (ev.name === 'path' && typeof ev.data === 'string') note_open_attempt(ev.data);
        hooks.property(ev.name, ev.data);
        break;
      case 'file-loaded':
        void parts.read_tracks();
        void parts.read_chapters();
        void attach_pending_tracks();
        void add_torrent_subs();
        hooks.fileLoaded();
        break;
      case 'end-file':
        if (ev.reason === 'eof') links.finishPosition();
        if (ev.reason === 'error') {
          void show_open_failure(ev.error, ev.ytdlp);
          hooks.loadFailed();
        }
        break;
      case 'playback-restart':
        playback_restarted();
        hooks.playbackRestart();
        break;
      case 'queue-overflow':
        void refresh_properties();
        void parts.read_tracks();
        void parts.read_chapters();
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
    if (await optional('take_fullscreen_request')) await parts.enter_fullscreen();
    const files = (await optional('take_pending_files')) ?? [];
    if (files.length) await open_paths(files);
  } finally {
    taking = false;
  }
}

const stops: (() => void)[] = [];

function keep(stop: (() => void) | void): void {
  if (stop) stops.push(stop);
}

function every(ms: number, fn: () => void): void {
  const t = setInterval(fn, ms);
  stops.push(() => clearInterval(t));
}

function after(ms: number, fn: () => void): void {
  const t = setTimeout(fn, ms);
  stops.push(() => clearTimeout(t));
}

function on_window<K extends keyof WindowEventMap>(
  type: K,
  fn: (ev: WindowEventMap[K]) => void,
  capture = false,
): void {
  window.addEventListener(type, fn, capture);
  stops.push(() => window.removeEventListener(type, fn, capture));
}

export function read_resume_marker(): string | null {
  try {
    const raw = localStorage.getItem('halvane.resume');
    localStorage.removeItem('halvane.resume');
    return raw;
  } catch {
    return null;
  }
}

export function show_start_screen(): void {
  route_show_start_screen();
}

// After a start that waited for a file: the start screen comes back when
// none loaded, unless a link or torrent is still being opened.
function start_screen_check(): void {
  if (PlayerStore.filename.value !== null) return;
  if (LinkDialogStore.busy.value) after(1000, start_screen_check);
  else show_start_screen();
}

// A resource file beside the program, through the native path resolver
// (which fails for a file that is not there).
function resource_path(rel: string): Promise<string> {
  return invoke('plugin:path|resolve_resource', { path: rel });
}

async function load_script(name: 'zoompan' | 'sublines'): Promise<boolean> {
  await mpv_command('load-script', [await resource_path(`lua/${name}.lua`)]);
  return true;
}

export async function page_start(h: PlayerHooks): Promise<void> {
  void parts.read_double_click_time().catch(unexpected('page/start: parts.read_double_click_time'));
  void parts.read_debug_log_state().catch(unexpected('page/start: parts.read_debug_log_state'));

  const files = (await optional('take_pending_files')) ?? [];
  // The player starts beside the page's own start, not after the window
  // is shown: both wait mostly on the native side.
  const player = mpv_start(h);
  const marker = read_resume_marker();
  const startScreen = !(files.length || marker);
  if (!startScreen) {
    ui.startScreen.value = false;
    ui.awaitingFile = true;
    after(5000, start_screen_check);
  }
  // History reads its preferences, shows the first file's resume hint,
  // takes the marker's restore and, on the start screen, the recent list.
  const history = history_start(files, marker);
  keep(history.stop);
  keep(seekbar_start());
  parts.load_torrent_prefs();

  if (startScreen) await parts.load_torrent_rows().catch(unexpected('page/start: parts.load_torrent_rows'));
  // The title bar shows announcements over a file too.
  await parts.load_announcements().catch(unexpected('page/start: parts.load_announcements'));
  parts.load_window_prefs();
  await parts.restore_window_geometry().catch(unexpected('page/start: parts.restore_window_geometry'));
  await parts.apply_always_on_top().catch(unexpected('page/start: parts.apply_always_on_top'));

  await invoke('plugin:window|show', { label: 'main' }).catch(unexpected('page/start: invoke plugin:window|show'));
  await invoke('plugin:window|set_focus', { label: 'main' }).catch(unexpected('page/start: invoke plugin:window|set_focus'));

  keep(
    listen<number>('halvane://ytdlp-progress', (pct) => {
      if (LinkDialogStore.ytdlpBusy.value) LinkDialogStore.ytdlpPct.value = pct;
    }),
  );

  stops.push(...(await player));
  if (PlayerStore.initError.value) return;

  try {
    scripts.zoompan = await load_script('zoompan');
  } catch (err) {
    console.warn('zoompan.lua not loaded, zoom falls back:', err);
  }
  try {
    scripts.sublines = await load_script('sublines');
    SecondSubStore.drawer.value = true;
  } catch (err) {
    console.warn('sublines.lua not loaded, no second subtitle:', err);
  }
  const shaders = await resource_path('shaders').catch(unexpected('page/start: resource_path shaders', null));
  if (shaders !== null) parts.set_shader_dir(shaders);

  // A slow pass is not waited for: the next one starts on time. (The page
  // state runs the web-link poster check on its own second.)
  every(1000, () => void refresh_properties().then(history_tick));

  keep(
    listen<{ type?: string; paths?: string[] }>('halvane://drag-drop', (ev) => {
      if (ev?.type === 'drop' && ev.paths?.length) void open_paths(ev.paths);
    }),
  );

  void parts.read_portable_state().catch(unexpected('page/start: parts.read_portable_state'));
  after(3000, () => {
    void parts.check_for_update().catch(unexpected('page/start: parts.check_for_update'));
    every(6 * 3600 * 1000, () => void parts.check_for_update().catch(unexpected('page/start: parts.check_for_update')));
  });

  parts.on_window_resized();
  on_window('resize', () => parts.on_window_resized());

  keep(parts.install_key_handler());
  // A released button gives up the focus, so keys do not press it again.
  on_window('pointerup', (ev) => {
    const el = ev.target instanceof Element ? ev.target.closest('button') : null;
    if (el instanceof HTMLElement) el.blur();
  });
  keep(parts.install_tooltip_handlers());

  // (History saves the position at unload.)
  keep(listen('halvane://close-requested', () => void links.flushPosition()));

  parts.show_chrome();
  keep(listen('halvane://open-file', () => void take_pending()));
  keep(deep_links_start());
  on_window('focus', () => void take_pending());
  keep(parts.follow_window_geometry());

  if (await optional('take_fullscreen_request')) await parts.enter_fullscreen().catch(unexpected('page/start: parts.enter_fullscreen'));
  ui.awaitingFile = false;
  await optional('open_file_ready');

  if (files.length) await open_paths(files);
  else if (history.reopen !== null) await reopen(history.reopen);

  on_window(
    'pointerdown',
    (ev) => {
      parts.hide_tooltip();
      close_menus_outside(ev.target instanceof Element ? ev.target : null);
    },
    true,
  );
  keep(
    listen<boolean>('halvane://window-resizing', (on) => {
      if (on === false) parts.show_chrome();
    }),
  );
  keep(
    listen<boolean>('halvane://scroll-phase', (on) => {
      if (on === false) parts.end_wheel_gesture();
    }),
  );
  on_window('blur', () => {
    if (chrome.fileDialogOpen.value) return;
    parts.hide_tooltip();
    close_menus();
  });
}

// The resume marker's path: a torrent stream by its history item, anything
// else as an opened path.
async function reopen(path: string): Promise<void> {
  const itemId = torrent_item_id(path);
  let ok = true;
  try {
    if (itemId !== null) ok = await parts.reopen_torrent_file(itemId);
    else await open_paths([path]);
  } catch (err) {
    console.error('reopening the last file failed:', err);
    ok = false;
  }
  if (!ok) show_start_screen();
}

export function page_stop(): void {
  for (const stop of stops.splice(0)) stop();
  if (PlayerStore.ready.value) void mpv_destroy().catch(unexpected('page/start: mpv_destroy'));
}
