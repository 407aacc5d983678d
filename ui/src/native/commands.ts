// The native commands the page calls, each once: its arguments and the shape
// of its answer. invoke() runs every answer of a command named here through
// its decoder, so a wrong shape fails the call, naming the command and the
// field, wherever the page calls it and whoever answers (the native side or a
// test's scripted one).
//
// `reads`: the command only reads, so the whole-program test may call it
// with `probe` as its arguments.
import { AnswerError, ShapeError, any, bool, bytes, type Decoded, type Decoder, either, list, nothing, nullable, num, obj, oneOf, text, tuple } from './decode';

export interface Command<A, R> {
  args: Decoder<A>;
  answer: Decoder<R>;
  reads?: boolean;
  probe?: A;
}

const none = obj({});
const path = obj({ path: text });
const paths = obj({ paths: list(text) });
const label = obj({ label: text });
const torrentFile = obj({ infoHash: text, index: num });

function command<A, R>(args: Decoder<A>, answer: Decoder<R>, more: { reads?: boolean; probe?: A } = {}): Command<A, R> {
  return { args, answer, ...more };
}

// A read-only command without arguments.
function reader<R>(answer: Decoder<R>): Command<Record<never, never>, R> {
  return { args: none, answer, reads: true, probe: {} };
}

// A command whose work is its effect: it answers null.
function doer<A>(args: Decoder<A>): Command<A, null> {
  return { args, answer: nothing };
}

const localFile = nullable(obj({ path: text, complete: bool }));
const subtitleFont = obj({ name: text, families: list(text) });
const rendererStatus = obj({
  state: text,
  error: nullable(text),
  time: nullable(num),
  duration: nullable(num),
  volume: nullable(num),
  muted: bool,
  volume_known: bool,
  volume_fixed: bool,
  fetches: num,
  device: nullable(text),
});
const catalogItemFields = {
  kind: oneOf('movie', 'tv'),
  id: num,
  title: text,
  original_title: text,
  year: nullable(num),
  poster: nullable(text),
  overview: text,
  rating: num,
};
const catalogItem = obj(catalogItemFields);
const catalogRelease = obj({
  title: text,
  tracker: text,
  size: num,
  seeders: num,
  peers: num,
  quality: num,
  video_type: text,
  voices: list(text),
  seasons: list(num),
  magnet: text,
  torrent: text,
  created: text,
  url: text,
});
const releaseQuery = obj(
  { base: text, title: text, originalTitle: text },
  { key: nullable(text), year: nullable(num), season: nullable(num) },
);
const subsAccount = obj({
  signed_in: bool,
  username: nullable(text),
  remembered_password: bool,
  allowed_downloads: nullable(num),
  remaining_downloads: nullable(num),
  level: nullable(text),
  keychain_failed: bool,
});
const announceView = obj({
  serial: num,
  base: text,
  entries: list(any),
  devOrigin: nullable(text),
  refused: bool,
});
const debugLog = obj({ verbose: bool, since: nullable(num), from_env: bool });
const position = obj({ x: num, y: num });
const size = obj({ width: num, height: num });
const onWindow = { reads: true, probe: { label: 'main' } };

export const COMMANDS = {
  // The torrent download folder and whether it is the default one.
  torrent_dir: reader(tuple(text, bool)),
  torrent_set_dir: command(obj({ path: nullable(text) }), nothing),
  torrent_list: reader(
    list(obj({ folder: text, path: text, info_hash: nullable(text), size: num, name: nullable(text) })),
  ),
  torrent_offline_file: command(obj({ infoHash: text, index: num }), localFile, {
    reads: true,
    probe: { infoHash: '0000000000000000000000000000000000000000', index: 0 },
  }),
  torrent_local_path: command(obj({ infoHash: text, index: num }), localFile),
  net_interfaces: reader(
    obj({
      interfaces: list(obj({ name: text }, { label: nullable(text), addr: nullable(text), vpn: bool })),
      direct: nullable(text),
      via: nullable(text),
      via_vpn: bool,
    }),
  ),
  debug_log_state: reader(debugLog),
  debug_log_set: command(obj({ on: bool }), debugLog),
  webview_version: reader(nullable(text)),
  third_party_notices: reader(text),
  screenshot_dir: reader(text),
  screenshot_clip_path: reader(text),
  subtitle_fonts_dir: reader(nullable(text)),
  subtitle_fonts_list: reader(list(subtitleFont)),
  subtitle_font_add: command(path, subtitleFont),
  cast_cache_size: reader(num),
  cast_devices: reader(
    list(obj({ id: text, name: text, model: text, ip: text, port: num, video: nullable(bool) })),
  ),
  dlna_devices: reader(
    list(
      obj({ id: text, name: text, model: text, ip: text, control_url: text, rendering_url: nullable(text), mimes: list(text) }),
    ),
  ),
  cast_prepare: command(any, text),
  cast_prepare_tracks: command(any, nullable(text)),
  cast_hls_prepare: command(any, text),
  cast_status: reader(rendererStatus),
  dlna_status: reader(rendererStatus),
  double_click_time: reader(num),
  user_mpv_conf: reader(obj({ path: text, options: list(tuple(text, text)) })),
  ytdlp_status: reader(obj({ path: nullable(text), managed: bool, version: nullable(text) })),
  libmpv_load_error: reader(nullable(obj({ code: num, message: text, missing: list(text) }))),
  diag_mpv_log_path: reader(text),
  mpv_shader_cache_dir: reader(text),
  portable_state: reader(obj({ portable: bool, installed: bool, location: nullable(text) })),
  shell_handler_state: reader(bool),
  default_apps_available: reader(bool),
  hdr_status: reader(obj({ supported: bool, enabled: bool })),
  audio_output_default: reader(any),
  folder_entries: command(path, list(text), { reads: true, probe: { path: '/tmp/a.mkv' } }),
  paths_exist: command(obj({ paths: list(text) }), list(bool), { reads: true, probe: { paths: ['/', '/nonexistent'] } }),
  external_track_dirs: command(path, obj({ subs: list(text), audio: list(text) }), {
    reads: true,
    probe: { path: '/tmp/a.mkv' },
  }),

  // Torrents.
  torrent_add: command(
    obj({ source: text, prefs: any }),
    obj({
      info_hash: text,
      name: nullable(text),
      files: list(obj({ index: num, path: text, size: num, url: text })),
      trackers: list(text),
    }),
  ),
  // Bounds that are not finite come as null.
  torrent_buffered: command(torrentFile, list(tuple(nullable(num), nullable(num)))),
  torrent_status: command(
    torrentFile,
    obj({
      state: text,
      error: nullable(text),
      peers: num,
      peers_seen: num,
      down_bps: num,
      up_bps: num,
      file_done: num,
      file_size: num,
      total_done: num,
      total_size: num,
    }),
  ),
  torrent_prefetch: doer(torrentFile),
  torrent_release: doer(obj({ infoHash: text })),
  torrent_relocate: doer(obj({ oldHash: text, newHash: text })),
  torrent_clear_cache: command(none, num),
  torrent_forget: command(path, num),
  torrent_forget_files: command(obj({ path: text, names: list(text) }), num),
  torrent_port_status: command(obj({ on: bool }), obj({ state: text, port: num, detail: nullable(text) })),
  torrent_set_encryption: command(obj({ mode: text }), bool),
  torrent_set_port_forward: command(obj({ on: bool }), bool),
  torrent_set_proxy: command(obj({ url: text }), bool),
  torrent_set_route: command(obj({ route: any }), bool),
  torrent_set_seeding: command(obj({ seeding: bool }), bool),
  torrent_proxy_secret: command(obj({ account: text }), nullable(text)),
  torrent_proxy_secret_set: command(obj({ account: text, secret: text }), bool),
  feed_read: command(
    obj({ url: text, proxy: text }),
    obj({
      title: nullable(text),
      items: list(
        obj({
          title: text,
          info_hash: nullable(text),
          magnet: nullable(text),
          torrent_url: nullable(text),
          size: nullable(num),
          published: nullable(num),
        }),
      ),
    }),
  ),
  feed_torrent: command(obj({ url: text, proxy: text }), obj({ info_hash: text, name: nullable(text) })),

  // Casting.
  cast_connect: doer(obj({ device: any })),
  cast_control: doer(obj({ action: text, value: nullable(num) })),
  cast_disconnect: command(none, num),
  cast_discover_start: doer(obj({}, { hints: list(text) })),
  cast_discover_stop: doer(none),
  cast_load: doer(any),
  cast_load_url: doer(any),
  cast_serve_torrent: command(any, text),
  cast_prepare_cached: command(any, nullable(text), {
    reads: true,
    probe: { path: '/nonexistent.mkv', audioIndex: 0, transcodeAudio: false },
  }),
  cast_prepare_cancel: doer(none),
  cast_forget_prepared: doer(path),
  cast_clear_cache: command(none, num),
  cast_diagnose: command(
    obj({ ip: text }, { castPort: nullable(num), dlnaLocation: nullable(text) }),
    list(obj({ id: text, state: text, detail: text })),
  ),
  dlna_connect: doer(obj({ device: any })),
  dlna_control: doer(obj({ action: text, value: nullable(num) })),
  dlna_disconnect: command(none, num),
  dlna_discover_start: doer(obj({}, { hints: list(text) })),
  dlna_discover_stop: doer(none),
  dlna_load: doer(any),
  dlna_load_url: doer(any),

  // The catalog.
  catalog_config: command(obj({ url: text }), obj({ indexer: text, disabled: bool, notice: text })),
  catalog_ready: command(obj({ proxy: text }), bool),
  catalog_search: command(obj({ proxy: text, query: text, locale: text }), list(catalogItem)),
  catalog_trending: command(obj({ proxy: text, locale: text }), list(catalogItem)),
  catalog_details: command(
    obj({ proxy: text, kind: text, id: num, locale: text }),
    obj({ ...catalogItemFields, seasons: list(num), runtime: nullable(num), genres: list(text) }),
  ),
  catalog_releases: command(releaseQuery, list(catalogRelease)),
  catalog_find_update: command(any, nullable(catalogRelease)),
  catalog_torrent: command(
    obj({ url: text }),
    obj({ magnet: nullable(text), info_hash: nullable(text), name: nullable(text) }),
  ),
  catalog_indexer_key: command(none, text),
  // The file the key went to when the secret store took none of it.
  catalog_indexer_key_set: command(obj({ key: text }), nullable(text)),

  // The subtitle service.
  subs_account: command(obj({ refresh: bool }), subsAccount),
  subs_login: command(obj({ username: text, password: text, rememberPassword: bool }), subsAccount),
  subs_logout: command(none, subsAccount),
  subs_key_file: reader(nullable(text)),
  subs_search: command(
    obj(
      { languages: text },
      { path: nullable(text), query: nullable(text), season: nullable(num), episode: nullable(num) },
    ),
    obj({
      items: list(
        obj({
          file_id: num,
          file_name: text,
          language: text,
          release: text,
          movie: text,
          year: nullable(num),
          parent: text,
          season: nullable(num),
          episode: nullable(num),
          downloads: num,
          hash_match: bool,
          hearing_impaired: bool,
          from_trusted: bool,
          ai_translated: bool,
          fps: nullable(num),
        }),
      ),
      match_kind: oneOf('title', 'hash'),
      hash_tried: bool,
      hash_blocked: bool,
    }),
  ),
  subs_download: command(
    obj({ fileId: num, language: text }, { videoPath: nullable(text) }),
    obj({ path: text, remaining: nullable(num), reset: nullable(text) }),
  ),
  subs_delete_file: doer(path),
  release_hash: command(path, obj({ hash: text, size: num })),

  // Web links, announcements and updates.
  oembed_title: command(obj({ url: text }), nullable(text)),
  ytdlp_install: command(none, text),
  ytdlp_update: command(none, text),
  announce_first_start: command(none, bool),
  announce_cached: reader(announceView),
  announce_fetch: command(none, announceView),
  announce_media: command(obj({ url: text }, { sha256: nullable(text) }), bytes),
  update_check: command(none, nullable(obj({ version: text, body: nullable(text), inPlace: bool }))),
  update_prepare: command(none, obj({ mode: text, version: nullable(text), files: num, reason: nullable(text) })),
  update_commit: doer(none),

  // Media: metadata, thumbnails, posters, frames.
  audio_durations: command(paths, list(nullable(num)), { reads: true, probe: { paths: ['/nonexistent.flac'] } }),
  audio_track_numbers: command(paths, list(nullable(tuple(num, num))), {
    reads: true,
    probe: { paths: ['/nonexistent.flac'] },
  }),
  container_titles: command(paths, list(nullable(text)), { reads: true, probe: { paths: ['/nonexistent.mkv'] } }),
  cover_art: command(path, bytes, { reads: true, probe: { path: '/nonexistent.mp3' } }),
  crop_detect: command(
    obj({ path: text }, { positions: nullable(list(num)) }),
    nullable(obj({ x: num, y: num, w: num, h: num })),
  ),
  frame_step_probe: command(
    obj({ path: text, pos: num }),
    obj({ start: num, next: nullable(num), prev: nullable(num), longest: num, ram: num }),
  ),
  thumb_start: doer(obj({ path: text, duration: num })),
  thumb_get: command(obj({ path: text, pos: num, exact: bool }), bytes),
  forget_thumbs: doer(path),
  forget_thumbs_under: command(obj({ folder: text }), num),
  clear_thumb_cache: doer(none),
  set_private_paths: doer(obj({ paths: list(text), all: bool })),
  poster_frame: command(obj({ path: text, pos: num }), bytes),
  poster_saved: command(obj({ id: text }), bytes),
  poster_capture: command(obj({ id: text, path: text, positions: list(num) }), bool),
  poster_from_frame: command(obj({ id: text, source: text }), bool),
  poster_frame_path: reader(text),
  poster_frame_ready: reader(bool),
  discard_poster_frame: doer(none),
  forget_poster: doer(obj({ id: text })),
  prune_posters: command(obj({ keep: list(text) }), num),
  purge_link_posters: command(none, num),
  screenshot_to_clipboard: doer(path),
  clipboard_write_text: doer(obj({ text: text })),
  trash_file: doer(path),

  // The program, its settings and its window.
  'plugin:app|version': reader(text),
  'plugin:path|resolve_resource': command(path, text, { reads: true, probe: { path: 'THIRD-PARTY-NOTICES.md' } }),
  'plugin:deep-link|get_current': reader(list(text)),
  'plugin:deep-link|register': doer(obj({ protocol: text })),
  'plugin:dialog|open': command(obj({ options: any }), nullable(either(text, list(text)))),
  'plugin:dialog|save': command(obj({ options: any }), nullable(text)),
  'plugin:opener|open_url': doer(obj({ url: text })),
  'plugin:opener|reveal_item_in_dir': doer(path),
  'plugin:event|emit_to': doer(obj({ target: text, event: text }, { payload: any })),
  'plugin:libmpv|init': command(obj({ mpvConfig: any, windowLabel: text }), nullable(obj({}, { preloaded: any }))),
  'plugin:libmpv|command': command(obj({ name: text, args: list(any), windowLabel: text }), any),
  'plugin:libmpv|set_property': command(obj({ name: text, value: any, windowLabel: text }), any),
  'plugin:libmpv|get_property': command(obj({ name: text, format: text, windowLabel: text }), any),
  'plugin:libmpv|destroy': command(obj({ windowLabel: text }), any),
  'plugin:window|outer_position': command(label, position, onWindow),
  'plugin:window|outer_size': command(label, size, onWindow),
  'plugin:window|inner_size': command(label, size, onWindow),
  'plugin:window|scale_factor': command(label, num, onWindow),
  'plugin:window|current_monitor': command(
    label,
    nullable(obj({ position, size, workArea: obj({ position, size }), scaleFactor: num })),
    onWindow,
  ),
  'plugin:window|is_fullscreen': command(label, bool, onWindow),
  'plugin:window|is_maximized': command(label, bool, onWindow),
  'plugin:window|set_min_size': doer(obj({ label: text, value: size })),
  'plugin:window|set_size': doer(obj({ label: text, value: size })),
  'plugin:window|set_position': doer(obj({ label: text, value: position })),
  'plugin:window|set_always_on_top': doer(obj({ label: text, value: bool })),
  'plugin:window|set_fullscreen': doer(obj({ label: text, value: bool })),
  'plugin:window|set_title': doer(obj({ label: text, value: text })),
  'plugin:window|set_progress_bar': doer(obj({ label: text, value: any })),
  'plugin:window|toggle_maximize': doer(label),
  'plugin:window|minimize': doer(label),
  'plugin:window|show': doer(label),
  'plugin:window|hide': doer(label),
  'plugin:window|close': doer(label),
  'plugin:window|destroy': doer(label),
  'plugin:window|set_focus': doer(label),
  'plugin:window|start_dragging': doer(label),
  'plugin:window|start_resize_dragging': doer(obj({ label: text, value: text })),
  mpv_wid: reader(nothing),
  mpv_conf_set: doer(obj({ key: text }, { value: nullable(text) })),
  subtitle_font_remove: doer(obj({ name: text })),
  shell_handler_set: doer(obj({ on: bool })),
  open_default_apps: doer(none),
  open_file_ready: doer(none),
  take_pending_files: command(none, list(text)),
  take_fullscreen_request: command(none, bool),
  take_launch_magnet: command(none, nullable(text)),
  primary_button_down: reader(bool),
  window_frame_glide: command(obj({ x: num, y: num, width: num, height: num, ms: num }), bool),
  window_shape_lock: doer(obj({ width: num, height: num })),
  zoom_pan: doer(obj({ z: num, x: num, y: num })),
  diag_collect: command(
    obj({ confRefused: bool }),
    obj({
      native: list(text),
      native_dropped: num,
      capture: text,
      mpv_log: nullable(obj({ source: text, tail: text, total: num, shown: num })),
      os: text,
      arch: text,
      translated: bool,
      portable: bool,
      installed: bool,
      ffmpeg: text,
      secrets: list(obj({ kind: text, value: text })),
      state: debugLog,
    }),
    { reads: true, probe: { confRefused: false } },
  ),
  diag_save: doer(obj({ path: text, text: text })),
  // The real program's test switch: the outcomes of the calls it asked for.
  test_outcome: doer(obj({ outcomes: list(any) }, { step: num })),
} satisfies Record<string, Command<any, any>>;

export type CommandName = keyof typeof COMMANDS;
export type Args<K extends CommandName> = Decoded<(typeof COMMANDS)[K]['args']>;
export type Answer<K extends CommandName> = Decoded<(typeof COMMANDS)[K]['answer']>;
// The window operations, by the name after "plugin:window|".
export type WindowOp = CommandName extends infer K ? (K extends `plugin:window|${infer N}` ? N : never) : never;

export function declared(cmd: string): Command<unknown, unknown> | undefined {
  return Object.prototype.hasOwnProperty.call(COMMANDS, cmd)
    ? (COMMANDS as Record<string, Command<unknown, unknown>>)[cmd]
    : undefined;
}

// An answer as it enters the page: a declared command's passes its decoder;
// a wrong shape is logged and fails the call with a text naming the command
// and the field, as the native side's own failures do.
// What is wrong with `value` as an answer of `cmd`, or null when nothing is.
export function refusal(cmd: string, value: unknown): string | null {
  try {
    declared(cmd)?.answer(value);
    return null;
  } catch (err) {
    if (err instanceof ShapeError) return new AnswerError(cmd, err.field, err.message).message;
    throw err;
  }
}

export function checked(cmd: string, value: unknown): unknown {
  const spec = declared(cmd);
  if (!spec) return value;
  try {
    return spec.answer(value);
  } catch (err) {
    if (!(err instanceof ShapeError)) throw err;
    const wrong = new AnswerError(cmd, err.field, err.message);
    console.error(wrong.message);
    throw wrong.message;
  }
}

// The read-only commands with the arguments the whole-program test calls them with.
export function readers(): { cmd: string; args: Record<string, unknown> }[] {
  return Object.entries(COMMANDS as Record<string, Command<unknown, unknown>>)
    .filter(([, c]) => c.reads)
    .map(([cmd, c]) => ({ cmd, args: (c.probe ?? {}) as Record<string, unknown> }));
}
