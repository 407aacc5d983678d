// The casting rules that need no page state: device keys and kinds, the TV
// list, formats, the Chromecast verdict, the transport choice, the summary
// line and the texts of the check report and the session record.
import type {
  CastDeviceInfo,
  CastPlan,
  DeviceKind,
  DiagCheck,
  DlnaDeviceInfo,
  Transport,
  TransportChoice,
  TvEntry,
  Verdict,
} from './types';

export function device_key(d: { id: string; name: string; model: string }): string {
  return d.id !== '' ? d.id : `${d.name}|${d.model}`;
}

// One entry per address: Chromecast devices first, then the DLNA renderers
// that share no address with them; a renderer on a known address joins it.
export function merge_tvs(cast: readonly CastDeviceInfo[], dlna: readonly DlnaDeviceInfo[]): TvEntry[] {
  const out: TvEntry[] = [];
  const at = new Map<string, number>();
  for (const c of cast) {
    const entry: TvEntry = { key: device_key(c), name: c.name, model: c.model, ip: c.ip, cast: c };
    const i = at.get(c.ip);
    if (i === undefined) {
      at.set(c.ip, out.length);
      out.push(entry);
    } else {
      out[i] = entry;
    }
  }
  for (const d of dlna) {
    const i = at.get(d.ip);
    if (i === undefined) {
      at.set(d.ip, out.length);
      out.push({ key: device_key(d), name: d.name, model: d.model, ip: d.ip, dlna: d });
    } else {
      out[i] = { ...out[i]!, dlna: d };
    }
  }
  return out;
}

export function video_capable(e: TvEntry): boolean {
  if (e.dlna?.mimes.some((m) => m.toLowerCase().startsWith('video/'))) return true;
  return !!e.cast && e.cast.video !== false;
}

export function device_kind(e: TvEntry): DeviceKind {
  if (!video_capable(e)) return 'speaker';
  if (e.cast && /chromecast|google tv/i.test(e.cast.model)) return 'box';
  return 'tv';
}

export function extension_of(pathOrUrl: string): string {
  const cut = pathOrUrl.split(/[?#]/, 1)[0]!;
  const name = cut.slice(Math.max(cut.lastIndexOf('/'), cut.lastIndexOf('\\')) + 1);
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return '';
  return name.slice(dot + 1).toLowerCase();
}

const MIME_TABLE: Record<string, readonly string[]> = {
  mkv: ['video/x-matroska', 'video/x-mkv', 'video/mkv'],
  mp4: ['video/mp4'],
  m4v: ['video/mp4'],
  mov: ['video/quicktime', 'video/mp4'],
  avi: ['video/avi', 'video/x-msvideo', 'video/x-ms-avi', 'video/msvideo'],
  ts: ['video/mp2t', 'video/mp2ts', 'video/vnd.dlna.mpeg-tts', 'video/x-mpegts'],
  m2ts: ['video/mp2t', 'video/mp2ts', 'video/vnd.dlna.mpeg-tts', 'video/x-mpegts'],
  mts: ['video/mp2t', 'video/mp2ts', 'video/vnd.dlna.mpeg-tts', 'video/x-mpegts'],
  mpg: ['video/mpeg'],
  mpeg: ['video/mpeg'],
  mpe: ['video/mpeg'],
  vob: ['video/mpeg'],
  webm: ['video/webm'],
  wmv: ['video/x-ms-wmv'],
  asf: ['video/x-ms-asf'],
  flv: ['video/x-flv'],
  '3gp': ['video/3gpp'],
  ogv: ['video/ogg'],
  mp3: ['audio/mpeg'],
  m4a: ['audio/mp4', 'audio/aac'],
  aac: ['audio/mp4', 'audio/aac'],
  ogg: ['audio/ogg'],
  oga: ['audio/ogg'],
  opus: ['audio/ogg'],
  flac: ['audio/flac', 'audio/x-flac'],
  wav: ['audio/wav', 'audio/x-wav'],
};

export function dlna_mime(renderer: DlnaDeviceInfo | undefined, ext: string): string | null {
  const row = Object.prototype.hasOwnProperty.call(MIME_TABLE, ext) ? MIME_TABLE[ext]! : [];
  if (!renderer) return null;
  const listed = new Set(renderer.mimes.map((m) => m.toLowerCase()));
  return row.find((m) => listed.has(m)) ?? null;
}

export const FINE_AUDIO = ['aac', 'mp3', 'opus', 'vorbis', 'flac', 'ac3', 'eac3'];
const CAST_VIDEO = ['h264', 'hevc', 'vp9', 'av1'];
const DIRECT_EXT = ['mp4', 'm4v', 'webm'];
const PREPARE_EXT = ['mp4', 'm4v', 'webm', 'mkv', 'mov', 'avi', 'ts', 'm2ts', 'mts', 'mpg', 'mpeg', 'vob', 'flv', '3gp'];

// `format` renders "cast.err_format" in the current language.
export function cast_verdict(
  ext: string,
  videoFormat: string,
  audioCodec: string,
  format: (what: string) => string,
): Verdict {
  const video = videoFormat.toLowerCase();
  if (video !== '' && !CAST_VIDEO.includes(video)) return { kind: 'refuse', transcodeAudio: false, reason: format(videoFormat) };
  const audio = audioCodec.toLowerCase();
  const fine = audio === '' || FINE_AUDIO.includes(audio);
  if (DIRECT_EXT.includes(ext) && fine) return { kind: 'direct', transcodeAudio: false, reason: null };
  if (PREPARE_EXT.includes(ext)) return { kind: 'prepare', transcodeAudio: !fine, reason: null };
  return { kind: 'refuse', transcodeAudio: false, reason: format(ext || '?') };
}

const REMOTE_URL = /^(https?|rtmps?|rtsp|srt|udp|mms|mmsh|magnet):/i;

export function is_url(path: string): boolean {
  return REMOTE_URL.test(path);
}

export interface Profile {
  transport: TransportChoice;
  name: string;
  model: string;
}
export type Profiles = Record<string, Profile>;

export function profile_for(profiles: Profiles, e: TvEntry): TransportChoice {
  const own = Object.prototype.hasOwnProperty.call(profiles, e.key) ? profiles[e.key] : undefined;
  if (own) return own.transport;
  const same = Object.values(profiles).find((p) => p.name === e.name && p.model === e.model);
  return same ? same.transport : 'auto';
}

export function profile_unavailable(choice: TransportChoice, e: TvEntry): boolean {
  return (choice === 'dlna' && !e.dlna) || (choice === 'cast' && !e.cast);
}

export function transport_for(choice: TransportChoice, e: TvEntry, path: string, dlnaFailed: ReadonlySet<string>): Transport {
  if (choice === 'dlna' && e.dlna) return 'dlna';
  if (choice === 'cast' && e.cast) return 'cast';
  if (!e.cast) return 'dlna';
  const ext = extension_of(path);
  if (!e.dlna || dlnaFailed.has(`${e.key}|${ext}`)) return 'cast';
  if (dlna_mime(e.dlna, ext) !== null && !is_url(path)) return 'dlna';
  return 'cast';
}

export interface SummaryContext {
  transport: Transport;
  plan: CastPlan | null;
  sweeping: boolean;
  hls: boolean;
}

// The key of the one-line description under a device.
export function summary_key(e: TvEntry, c: SummaryContext): string {
  if (!video_capable(e)) return 'cast.sum_audio_only';
  const plan = c.plan;
  const plainDirect = !!plan && !plan.streaming && plan.verdict.kind === 'direct';
  if (c.sweeping && !e.dlna && !plainDirect) return 'cast.sum_checking';
  if (plan?.streaming) {
    const listed = dlna_mime(e.dlna, plan.container) !== null;
    return listed || (!!e.cast && plan.verdict.kind === 'direct') ? 'cast.sum_stream' : 'cast.sum_stream_wait';
  }
  if (c.transport === 'dlna') return dlna_mime(e.dlna, plan?.container ?? '') !== null ? 'cast.sum_direct' : 'cast.sum_dlna_unlisted';
  const kind = plan?.verdict.kind;
  if (kind === 'refuse') return 'cast.sum_refuse';
  if (c.hls) return 'cast.sum_hls';
  if (kind === 'prepare') return 'cast.sum_prepare';
  return 'cast.sum_direct';
}

// New addresses first, then the stored ones; no repeats; at most eight.
export function remember_hosts(stored: readonly string[], found: readonly string[]): string[] {
  if (found.length === 0) return [...stored];
  return [...new Set([...found, ...stored])].slice(0, 8);
}

export function dlna_location(d: DlnaDeviceInfo | undefined): string | null {
  if (!d) return null;
  const cut = d.control_url.indexOf('/AVTransport/');
  const head = cut >= 0 ? d.control_url.slice(0, cut) : d.control_url;
  return head === '' ? d.control_url : `${head}/`;
}

export function check_report(e: TvEntry, lines: readonly DiagCheck[]): string {
  const name = e.model !== '' && e.model !== e.name ? `${e.name} (${e.model})` : e.name;
  const transports = [e.cast ? 'Chromecast' : null, e.dlna ? 'DLNA' : null].filter(Boolean).join(', ');
  const out = ['Halvane — device check', name, `${e.ip} · transports: ${transports}`, ''];
  for (const l of lines) out.push(`[${l.state}] ${l.id}${l.detail ? `: ${l.detail}` : ''}`);
  return out.join('\n');
}

export function capabilities_text(e: TvEntry): string {
  const parts: string[] = [];
  if (e.cast) parts.push(`Cast (video out: ${e.cast.video === null ? 'not announced' : e.cast.video ? 'yes' : 'no'})`);
  if (e.dlna) {
    const video = [...new Set(e.dlna.mimes.filter((m) => m.startsWith('video/')))];
    parts.push(
      `DLNA (${e.dlna.mimes.length} formats${video.length ? `; video: ${video.join(' ')}` : ''}${e.dlna.rendering_url ? '; volume control' : ''})`,
    );
  }
  return parts.join(' + ');
}

export function verdict_text(v: Verdict): string {
  if (v.kind === 'refuse') return `refuse (${v.reason ?? ''})`;
  return v.transcodeAudio ? `${v.kind} + audio transcode` : v.kind;
}

// The message key of a Chromecast session error.
export function error_key(error: string | null): string {
  switch (error ?? 'closed') {
    case 'unreachable':
      return 'cast.err_unreachable';
    case 'launch_failed':
      return 'cast.err_launch';
    case 'load_failed':
      return 'cast.err_load';
    default:
      return 'cast.err_closed';
  }
}

export function state_label_key(state: string): string {
  if (state === 'connecting') return 'cast.state_connecting';
  if (state === 'preparing') return 'cast.state_preparing';
  if (state === 'loading' || state === 'buffering') return 'cast.state_loading';
  if (state === 'paused') return 'cast.state_paused';
  return 'cast.state_playing';
}

const TEXT_SUBS = [
  'subrip', 'srt', 'ass', 'ssa', 'webvtt', 'mov_text', 'text', 'microdvd', 'subviewer', 'subviewer1', 'mpl2', 'vplayer',
  'jacosub', 'sami', 'realtext', 'pjs', 'stl',
];

export function is_text_sub_codec(codec: string | null): boolean {
  return !!codec && TEXT_SUBS.includes(codec.toLowerCase());
}

export function transcode_needed(codec: string | null): boolean {
  return !codec || !FINE_AUDIO.includes(codec.toLowerCase());
}
