// The native commands the page calls, each once: its arguments and the shape
// of its answer. invoke() runs every answer of a command named here through
// its decoder, so a wrong shape fails the call, naming the command and the
// field, wherever the page calls it and whoever answers (the native side or a
// test's scripted one).
//
// `reads`: the command only reads, so the whole-program test may call it
// with `probe` as its arguments.
import { AnswerError, ShapeError, any, bool, type Decoded, type Decoder, list, nothing, nullable, num, obj, text, tuple } from './decode';

export interface Command<A, R> {
  args: Decoder<A>;
  answer: Decoder<R>;
  reads?: boolean;
  probe?: A;
}

const none = obj({});
const path = obj({ path: text });

function command<A, R>(args: Decoder<A>, answer: Decoder<R>, more: { reads?: boolean; probe?: A } = {}): Command<A, R> {
  return { args, answer, ...more };
}

// A read-only command without arguments.
function reader<R>(answer: Decoder<R>): Command<Record<never, never>, R> {
  return { args: none, answer, reads: true, probe: {} };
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
  debug_log_state: reader(obj({ verbose: bool, since: nullable(num), from_env: bool })),
  debug_log_set: command(obj({ on: bool }), obj({ verbose: bool, since: nullable(num), from_env: bool })),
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
} satisfies Record<string, Command<any, any>>;

export type CommandName = keyof typeof COMMANDS;
export type Args<K extends CommandName> = Decoded<(typeof COMMANDS)[K]['args']>;
export type Answer<K extends CommandName> = Decoded<(typeof COMMANDS)[K]['answer']>;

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
