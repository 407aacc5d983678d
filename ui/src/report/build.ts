// Assembles the problem report from the native diagnostics, the player's
// state and logs and a summary of the interface preferences, then redacts it.
import { invoke } from '../native';
import { mpv_get_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { userOptionNames } from '../player/user_options';
import { PlaylistStore } from '../queue/queue';
import { AudioOutputStore } from '../audio/outputs';
import { console_ring_snapshot } from '../player/console_ring';
import { current } from '../i18n/locale';
import { read_text, parse_json, is_obj } from '../player/storage';
import { app_version } from '../settings/SettingsDialog';
import { apply_debug_state, type DebugLogState } from './verbose';
import { redact, replaced_summary, type PrivateValue, type PrivateKind } from './redact';

export interface DiagReport {
  native: string[];
  native_dropped: number;
  capture: string;
  mpv_log: { source: string; tail: string; total: number; shown: number } | null;
  os: string;
  arch: string;
  translated: boolean;
  portable: boolean;
  installed: boolean;
  ffmpeg: string;
  secrets: { kind: string; value: string }[];
  state: DebugLogState;
}

// The casting screens' record of the current or last session, when they hold one.
export interface CastSessionRecord {
  transport: 'cast' | 'dlna' | 'airplay';
  model: string | null;
  capabilities?: string | null;
  container: string;
  verdict?: string | null;
  state: string;
  error?: string | null;
  fetches: number;
  started: number;
  ended: number | null;
  endReason?: string | null;
  deviceName?: string | null;
}

// What the casting screens contribute, handed in by the page at its start.
export interface ReportPorts {
  castSession(): CastSessionRecord | null;
  // Names of discovered receivers, and model names that are not private.
  deviceNames(): string[];
  deviceModels(): string[];
}

export const reportHooks = {} as ReportPorts;

export function wire_report(ports: ReportPorts): void {
  Object.assign(reportHooks, ports);
}

const room_name = (): string | null => read_text('halvane.syncName');

export interface MpvFacts {
  mpvVersion: string | null;
  ffmpegVersion: string | null;
  vo: string | null;
  ao: string | null;
  hwdec: string | null;
}

export interface PlaybackFacts {
  path: string | null;
  fileFormat: string | null;
  videoFormat: string | null;
  width: number | null;
  height: number | null;
  pixelFormat: string | null;
  gamma: string | null;
  primaries: string | null;
  fps: number | null;
  audioCodec: string | null;
  hwdecCurrent: string | null;
  paused: boolean;
  time: number;
  duration: number;
  speed: number;
  playlistCount: number;
}

export interface ReportInput {
  now: Date;
  version: string | null;
  diag: DiagReport;
  mpv: MpvFacts;
  mpvStarted: boolean;
  mpvStartError: string | null;
  confRefused: string | null;
  confOptions: string[];
  language: string;
  playback: PlaybackFacts | null;
  cast: CastSessionRecord | null;
  storage: (key: string) => string | null;
  ui: { lines: string[]; dropped: number };
  privates: PrivateValue[];
}

const pad2 = (n: number) => String(n).padStart(2, '0');
export const utc_time = (ms: number | Date) => {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())} ${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())} UTC`;
};

export function byte_size(n: number): string {
  return n >= 1 << 20 ? `${(n / (1 << 20)).toFixed(1)} MiB` : `${Math.round(n / 1024)} KiB`;
}

export function report_file_name(now: Date): string {
  const d = now;
  return `halvane-report-${d.getUTCFullYear()}${pad2(d.getUTCMonth() + 1)}${pad2(d.getUTCDate())}-${pad2(d.getUTCHours())}${pad2(d.getUTCMinutes())}${pad2(d.getUTCSeconds())}.txt`;
}

function rows(list: [string, string][]): string[] {
  const width = Math.max(0, ...list.map(([l]) => l.length)) + 2;
  return list.map(([l, v]) => `${`${l}:`.padEnd(width)}${v}`);
}

const SETTINGS_KEYS = ['locale', 'window', 'playlist', 'seek', 'thumbs', 'frameStep', 'loop', 'normalise', 'sdrcolor', 'volume', 'torrent', 'castMode', 'castCacheCap', 'catalog', 'tmdb', 'indexer', 'indexerApiKey', 'relay', 'handler', 'history', 'keys'];
const SENSITIVE = ['key', 'token', 'secret', 'pass', 'proxy', 'url', 'dir', 'path', 'root', 'host', 'name', 'relay', 'indexer', 'tmdb', 'cdn', 'addr', 'device', 'offset'];
const sensitive = (name: string) => SENSITIVE.some((w) => name.toLowerCase().includes(w));

function summary(name: string, v: unknown, nested: boolean): string {
  if (v === null) return 'null';
  if (typeof v === 'boolean') return String(v);
  if (typeof v === 'number') return sensitive(name) ? 'set' : String(v);
  if (typeof v === 'string') {
    if (v === '') return 'empty';
    return !sensitive(name) && /^[A-Za-z0-9_.+-]{1,24}$/.test(v) ? v : 'set';
  }
  if (Array.isArray(v)) return `[${v.length}]`;
  if (is_obj(v)) {
    const members = Object.entries(v);
    if (nested || sensitive(name)) return `{${members.length}}`;
    return `{${members.map(([k, x]) => `${k}=${summary(k, x, true)}`).join(' ')}}`;
  }
  return 'set';
}

export function settings_lines(storage: (key: string) => string | null): string[] {
  const out: string[] = [];
  for (const key of SETTINGS_KEYS) {
    const raw = storage(`halvane.${key}`);
    if (raw === null) continue;
    const v = parse_json(raw);
    const value = v === null && raw !== 'null' ? raw : v;
    if (is_obj(value)) {
      const members = Object.entries(value);
      out.push(`${key}: ${members.length ? members.map(([k, x]) => `${k}=${summary(k, x, false)}`).join(' ') : '(empty)'}`);
    } else out.push(`${key}: ${summary(key, value, false)}`);
  }
  return out;
}

function ext_of(address: string): string | null {
  const bare = address.replace(/[?#].*$/, '');
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(bare.split(/[\\/]/).at(-1) ?? '');
  return m ? `.${m[1]}` : null;
}

function source_text(path: string | null): string {
  if (!path) return 'nothing open';
  const scheme = /^([a-z][a-z0-9+.-]*):\/\//i.exec(path)?.[1]?.toLowerCase();
  const torrent = /^https?:\/\/127\.0\.0\.1:\d+\/t\//.test(path);
  if (scheme && !torrent) return `network stream (${scheme})`;
  const ext = ext_of(path);
  return `${torrent ? 'torrent' : 'local file'} (${ext ?? 'other'})`;
}

const clock = (s: number) => {
  const t = Math.max(0, Math.floor(s));
  const h = Math.floor(t / 3600), m = Math.floor((t % 3600) / 60), sec = t % 60;
  return h ? `${h}:${pad2(m)}:${pad2(sec)}` : `${m}:${pad2(sec)}`;
};

function playback_rows(p: PlaybackFacts | null): [string, string][] {
  const out: [string, string][] = [['Source', source_text(p?.path ?? null)]];
  if (!p || !p.path) return out;
  out.push(['Container', p.fileFormat ?? '-']);
  let video = p.videoFormat ?? '-';
  if (p.width && p.height) video += ` ${p.width}x${p.height}`;
  const color = [p.pixelFormat, p.gamma, p.primaries].filter((x): x is string => !!x);
  if (color.length) video += ` (${color.join(', ')})`;
  if (p.fps) video += `, ${p.fps.toFixed(3)} fps`;
  out.push(['Video', video]);
  out.push(['Audio', p.audioCodec ?? '-']);
  out.push(['Decoding', p.hwdecCurrent && p.hwdecCurrent !== 'no' ? `hardware (${p.hwdecCurrent})` : 'software']);
  out.push(['Position', `${p.paused ? 'paused' : 'playing'} at ${clock(p.time)} of ${clock(p.duration)}, speed ${p.speed}, queue ${p.playlistCount}`]);
  return out;
}

const TRANSPORTS = { cast: 'Google Cast', dlna: 'DLNA', airplay: 'AirPlay' } as const;

function cast_rows(c: CastSessionRecord): [string, string][] {
  const out: [string, string][] = [['Transport', TRANSPORTS[c.transport]], ['Model', c.model ?? 'not announced']];
  if (c.capabilities) out.push(['Capabilities', c.capabilities]);
  out.push(['Container', c.verdict ? `${c.container} → ${c.verdict}` : c.container]);
  out.push(['Last state', `${c.state}${c.error ? ` (${c.error})` : ''}, ${c.fetches} fetches by the device`]);
  out.push(['Started', utc_time(c.started)]);
  out.push(['Ended', c.ended === null ? 'still running' : `${utc_time(c.ended)}${c.endReason ? ` — "${c.endReason}"` : ''}`]);
  return out;
}

export function report_text(r: ReportInput): string {
  const d = r.diag;
  const st = d.state;
  let mpv: string;
  if (r.mpvStarted) mpv = r.mpv.mpvVersion ?? '?';
  else mpv = `not started${r.mpvStartError ? ` (${r.mpvStartError})` : ''}`;
  const summaryRows: [string, string][] = [
    ['Version', r.version ?? '?'],
    ['OS', `${d.os}, ${d.arch}${d.translated ? ' (emulated on ARM64)' : ''}`],
    ['Copy', `${d.installed ? 'installed' : 'not installed'}${d.portable ? ', portable' : ''}`],
    ['mpv', mpv],
    ['FFmpeg', `${r.mpv.ffmpegVersion ?? '?'} (mpv), ${d.ffmpeg} (thumbnails)`],
    ['Video output', `${r.mpv.vo ?? '-'}, hwdec setting ${r.mpv.hwdec ?? '-'}`],
    ['Audio output', r.mpv.ao ?? '-'],
    ['Interface', r.language],
    ['Verbose log', st.verbose ? `on${st.since ? ` since ${utc_time(st.since)}` : ''}${st.from_env ? ' (HV_CAST_DEBUG)' : ''}` : 'off'],
    ['mpv.conf', r.confOptions.length ? `sets ${[...r.confOptions].sort().join(', ')}` : 'nothing'],
  ];
  if (r.confRefused) summaryRows.push(['mpv.conf refused', r.confRefused]);
  const dropped = (n: number) => (n ? `, ${n} older dropped` : '');
  const lines = [
    'Halvane issue report',
    `Generated ${utc_time(r.now)}. Paths, file names, links, addresses, device names and identifiers are replaced`,
    '(<path>.mkv, lan-1, uuid-1, <device>, …) before this text is shown; it is shared only as shown.',
    '',
    '## Summary',
    ...rows(summaryRows),
    '',
    '## Playback',
    ...rows(playback_rows(r.playback)),
  ];
  if (r.cast) lines.push('', '## Casting', ...rows(cast_rows(r.cast)));
  const settings = settings_lines(r.storage);
  lines.push('', '## Settings', ...(settings.length ? settings : ['(defaults)']));
  lines.push('', `## Interface log (${r.ui.lines.length} lines${dropped(r.ui.dropped)})`, ...r.ui.lines);
  lines.push('', `## Native log (${d.native.length} lines${dropped(d.native_dropped)}; stderr ${d.capture})`, ...d.native);
  lines.push('');
  if (d.mpv_log) {
    const m = d.mpv_log;
    const size = m.shown < m.total ? `last ${byte_size(m.shown)} of ${byte_size(m.total)}` : byte_size(m.total);
    lines.push(`## mpv log (${size}, ${m.source === 'mpv.conf' ? 'the file mpv.conf names' : "the player's"})`, m.tail.replace(/\s+$/, ''));
  } else lines.push('## mpv log', '(no log file found)');
  const text = lines.join('\n');
  const out = redact(text, r.privates);
  return `${out.text}\n## Replaced\n${replaced_summary(out.counts)}\n`;
}

// Both stored keys are objects from an id to a record carrying a `name`.
export function record_names(v: unknown): string[] {
  return is_obj(v) && !Array.isArray(v) ? Object.values(v).map((x) => (is_obj(x) ? String(x.name ?? '') : '')) : [];
}

function stored_names(key: string, pick: (v: unknown) => string[]): string[] {
  const v = parse_json(read_text(key));
  try {
    return pick(v);
  } catch {
    return [];
  }
}

export function collect_privates(d: DiagReport, models: string[]): PrivateValue[] {
  const out: PrivateValue[] = d.secrets.map((s) => ({ kind: s.kind as PrivateKind, text: s.value }));
  const s = PlayerStore;
  const add = (kind: PrivateKind, text: string | null | undefined) => {
    if (text) out.push({ kind, text });
  };
  add('file', s.filePath.value);
  add('title', s.mediaTitle.value);
  add('file', s.filename.value);
  for (const e of PlaylistStore.entries.value) {
    add('file', e.path);
    add('title', e.title);
  }
  add('device', reportHooks.castSession()?.deviceName);
  for (const n of reportHooks.deviceNames()) add('device', n);
  for (const n of stored_names('halvane.tv-devices', record_names)) add('device', n);
  add('user', room_name());
  add('device', AudioOutputStore.name.value);
  for (const n of stored_names('halvane.audioOffsets', record_names)) add('device', n);
  const lowerModels = models.map((m) => m.toLowerCase());
  return out.filter((p) => p.kind !== 'device' || !lowerModels.some((m) => m.includes(p.text.trim().toLowerCase())));
}

async function text_prop(name: string): Promise<string | null> {
  try {
    const v = await mpv_get_property<string>(name, 'string');
    return v ? String(v) : null;
  } catch {
    return null;
  }
}

async function num_prop(name: string): Promise<number | null> {
  try {
    const v = await mpv_get_property<number>(name, 'double');
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  } catch {
    return null;
  }
}

async function playback_facts(): Promise<PlaybackFacts | null> {
  const s = PlayerStore;
  if (!s.filePath.value) return null;
  const [fileFormat, videoFormat, width, height, pixelFormat, gamma, primaries, fps, audioCodec, hwdecCurrent] = await Promise.all([
    text_prop('file-format'), text_prop('video-format'), num_prop('width'), num_prop('height'),
    text_prop('video-params/pixelformat'), text_prop('video-params/gamma'), text_prop('video-params/primaries'),
    num_prop('container-fps'), text_prop('audio-codec-name'), text_prop('hwdec-current'),
  ]);
  return {
    path: s.filePath.value, fileFormat, videoFormat, width, height, pixelFormat, gamma, primaries, fps, audioCodec, hwdecCurrent,
    paused: s.paused.value, time: s.timePos.value, duration: s.duration.value, speed: s.speed.value, playlistCount: s.playlistCount.value,
  };
}

export interface BuiltReport {
  text: string;
  version: string | null;
  os: string;
}

export async function build_report(): Promise<BuiltReport> {
  const s = PlayerStore;
  const [diag, version, mpvVersion, ffmpegVersion, vo, ao, hwdec] = await Promise.all([
    invoke('diag_collect', { confRefused: s.confError.value !== null }),
    app_version(),
    text_prop('mpv-version'), text_prop('ffmpeg-version'), text_prop('current-vo'), text_prop('current-ao'), text_prop('hwdec'),
  ]);
  apply_debug_state(diag.state);
  const playback = await playback_facts();
  const cast = reportHooks.castSession();
  const models = [...reportHooks.deviceModels(), ...(cast?.model ? [cast.model] : [])];
  const text = report_text({
    now: new Date(),
    version,
    diag,
    mpv: { mpvVersion, ffmpegVersion, vo, ao, hwdec },
    mpvStarted: s.ready.value,
    mpvStartError: s.initError.value,
    confRefused: s.confError.value,
    confOptions: s.confError.value ? [] : [...userOptionNames],
    language: current(),
    playback,
    cast,
    storage: read_text,
    ui: console_ring_snapshot(),
    privates: collect_privates(diag, models),
  });
  return { text, version, os: `${diag.os}, ${diag.arch}` };
}
