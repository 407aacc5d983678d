// The media information panel's data: mpv's properties of the playing file,
// the page's own stalls, and the rows the panel shows.
import { effect, signal } from '@preact/signals';
import { current, t } from '../i18n/locale';
import { read_number, read_text } from '../player/mpv_read';
import { format_time } from '../player/format';
import { PlayerStore, type DropCounter } from '../player/store';

export interface MediaInfo {
  container: string | null;
  size: number | null;
  duration: number | null;
  video: {
    codec: string | null; width: number | null; height: number | null; fps: number | null; bitrate: number | null;
    pixelFormat: string | null; primaries: string | null; gamma: string | null; matrix: string | null;
    maxLuma: number | null; hwdec: string | null;
  };
  audio: { codec: string | null; lang: string | null; channels: string | null; sampleRate: number | null; bitrate: number | null };
  playback: { avsync: number | null; fpsActual: number | null; cacheAhead: number | null };
}

const txt = async (name: string) => {
  const v = await read_text(name);
  const s = v?.trim();
  return s ? s : null;
};

export async function read_media_info(): Promise<MediaInfo> {
  const container = await txt('file-format');
  const size = await read_number('file-size', 'int64');
  const duration = await read_number('duration');
  const codec = await txt('video-codec');
  const width = await read_number('video-params/w', 'int64');
  const height = await read_number('video-params/h', 'int64');
  const fps = (await read_number('container-fps')) ?? (await read_number('estimated-vf-fps'));
  const bitrate = await read_number('video-bitrate');
  const pixelFormat = await txt('video-params/pixelformat');
  const primaries = await txt('video-params/primaries');
  const gamma = await txt('video-params/gamma');
  const matrix = await txt('video-params/colormatrix');
  const maxLuma = await read_number('video-params/max-luma');
  const hwdec = await txt('hwdec-current');
  const aCodec = await txt('audio-codec');
  const lang = await txt('current-tracks/audio/lang');
  const channels = await txt('audio-params/channels');
  const sampleRate = await read_number('audio-params/samplerate', 'int64');
  const aBitrate = await read_number('audio-bitrate');
  const avsync = await read_number('avsync');
  const fpsActual = await read_number('estimated-vf-fps');
  const cacheAhead = await read_number('demuxer-cache-duration');
  return {
    container, size, duration,
    video: { codec, width, height, fps, bitrate, pixelFormat, primaries, gamma, matrix, maxLuma, hwdec },
    audio: { codec: aCodec, lang, channels, sampleRate, bitrate: aBitrate },
    playback: { avsync, fpsActual, cacheAhead },
  };
}

// ---- the stall watchdog: runs for the life of the page ----
export const StallWatchStore = {
  last: signal<{ ms: number; at: number } | null>(null),
  worst: signal(0),
};

export function note_tick_lateness(late: number, visible: boolean, now = Date.now()): void {
  if (!visible || late < 120) return;
  StallWatchStore.last.value = { ms: Math.round(late), at: now };
  StallWatchStore.worst.value = Math.max(StallWatchStore.worst.value, late);
}

export function stall_watch_start(): () => void {
  let expected = performance.now() + 100;
  const timer = setInterval(() => {
    const now = performance.now();
    note_tick_lateness(now - expected, document.visibilityState !== 'hidden');
    expected = now + 100;
  }, 100);
  let path = PlayerStore.filePath.value;
  const stop = effect(() => {
    const p = PlayerStore.filePath.value;
    if (p === path) return;
    path = p;
    StallWatchStore.last.value = null;
    StallWatchStore.worst.value = 0;
  });
  return () => {
    clearInterval(timer);
    stop();
  };
}

// ---- number forms ----
const GIB = 1024 ** 3;
const MIB = 1024 ** 2;
const nf = (digits: number) => new Intl.NumberFormat(current(), { minimumFractionDigits: digits, maximumFractionDigits: digits });

export const size_text = (b: number) =>
  b >= GIB ? t('info.gb', { value: nf(2).format(b / GIB) }) : t('info.mb', { value: nf(0).format(Math.round(b / MIB)) });
export const bitrate_text = (bps: number) =>
  bps >= 1e6 ? t('info.mbps', { value: nf(1).format(bps / 1e6) }) : t('info.kbps', { value: nf(0).format(Math.round(bps / 1000)) });
export const byterate_text = (b: number) =>
  b >= MIB ? t('info.mbs', { value: nf(1).format(b / MIB) }) : t('info.kbs', { value: nf(0).format(Math.round(b / 1024)) });
export function fps_text(fps: number): string {
  const r = Math.round(fps * 1000) / 1000;
  return t('info.fps', { value: Number.isInteger(r) ? nf(0).format(r) : nf(3).format(r) });
}

export function colour_text(v: MediaInfo['video']): { label: string; value: string } | null {
  const parts = [v.matrix === 'dolbyvision' ? 'Dolby Vision' : null, v.gamma?.toUpperCase() ?? null, v.primaries?.toUpperCase() ?? null]
    .filter((p): p is string => !!p);
  if (!parts.length) return null;
  return { label: t(v.gamma === 'pq' || v.gamma === 'hlg' ? 'info.hdr' : 'info.color'), value: parts.join(' · ') };
}

export function drop_text(c: DropCounter, readAt: number): string {
  if (!c.last) return String(c.count);
  const secs = Math.max(0, Math.round((readAt - c.last.at) / 1000));
  return `${c.count} · ${t('info.moved', { delta: c.last.delta, secs })}`;
}

export function stall_text(now: number): string {
  const last = StallWatchStore.last.value;
  if (!last) return t('info.stall_none');
  return t('info.stall_value', {
    ms: last.ms,
    secs: Math.max(0, Math.round((now - last.at) / 1000)),
    max: Math.round(StallWatchStore.worst.value),
  });
}

export interface Section {
  title: string;
  rows: [string, string][];
}

export interface PanelState {
  info: MediaInfo;
  readAt: number;
  maxDesync: number;
}

export function info_sections(st: PanelState, torrent?: { peers: number; down_bps: number; file_done: number; file_size: number | null } | null): Section[] {
  const { info, readAt } = st;
  const v = info.video;
  const a = info.audio;
  const p = info.playback;
  const row = (label: string, value: string | null | undefined): [string, string][] => (value ? [[t(label), value]] : []);
  const file: [string, string][] = [
    ...row('info.name', PlayerStore.filename.value),
    ...row('info.container', info.container?.toUpperCase()),
    ...row('info.size', info.size !== null && info.size > 0 ? size_text(info.size) : null),
    ...row('info.duration', info.duration !== null && info.duration > 0 ? format_time(info.duration) : null),
    ...row('info.overall', info.size && info.duration && info.size > 0 && info.duration > 0 ? bitrate_text((info.size * 8) / info.duration) : null),
  ];
  const colour = colour_text(v);
  const video: [string, string][] = [
    ...row('info.codec', v.codec),
    ...row('info.resolution', v.width && v.height ? `${v.width} × ${v.height}` : null),
    ...row('info.fps_label', v.fps && v.fps > 0 ? fps_text(v.fps) : null),
    ...row('info.bitrate', v.bitrate && v.bitrate > 0 ? bitrate_text(v.bitrate) : null),
    ...row('info.pixfmt', v.pixelFormat),
    ...(colour ? ([[colour.label, colour.value]] as [string, string][]) : []),
    ...row('info.peak', v.maxLuma && v.maxLuma > 0 ? t('info.nits', { value: Math.round(v.maxLuma) }) : null),
    ...row('info.decoding', v.hwdec ? (v.hwdec === 'no' ? t('info.decode_sw') : t('info.decode_hw', { name: v.hwdec })) : null),
  ];
  const audio: [string, string][] = [
    ...row('info.codec', a.codec),
    ...row('info.lang', a.lang),
    ...row('info.channels', a.channels),
    ...row('info.samplerate', a.sampleRate ? t('info.khz', { value: nf(a.sampleRate % 1000 ? 1 : 0).format(a.sampleRate / 1000) }) : null),
    ...row('info.bitrate', a.bitrate && a.bitrate > 0 ? bitrate_text(a.bitrate) : null),
  ];
  const playback: [string, string][] = [
    ...row('info.avsync', p.avsync !== null ? t('info.avsync_value', { now: nf(3).format(p.avsync), max: nf(3).format(st.maxDesync) }) : null),
    ...row('info.fps_actual', p.fpsActual && p.fpsActual > 0 ? fps_text(p.fpsActual) : null),
    ...row('info.drop_decoder', drop_text(PlayerStore.dropDecoder.value, readAt)),
    ...row('info.drop_vo', drop_text(PlayerStore.dropVo.value, readAt)),
    ...row('info.stalls', stall_text(readAt)),
    ...row('info.cache_ahead', p.cacheAhead !== null ? t('info.seconds', { value: Math.round(p.cacheAhead) }) : null),
  ];
  const sections: Section[] = [
    { title: t('info.file'), rows: file },
    { title: t('info.video'), rows: video },
    { title: t('info.audio'), rows: audio },
    { title: t('info.playback'), rows: playback },
  ];
  if (torrent) {
    sections.push({
      title: t('torrent.info'),
      rows: [
        [t('info.peers'), String(torrent.peers)],
        [t('info.speed'), byterate_text(torrent.down_bps)],
        ...(torrent.file_size !== null && torrent.file_size > 0
          ? ([[t('info.downloaded'), `${size_text(torrent.file_done)} / ${size_text(torrent.file_size)}`]] as [string, string][])
          : []),
      ],
    });
  }
  return sections.filter((s) => s.rows.length > 0);
}

export function sections_text(sections: Section[]): string {
  return sections.map((s, i) => `${i ? '\n' : ''}${s.title}\n${s.rows.map(([l, v]) => `${l}: ${v}`).join('\n')}`).join('\n');
}
