// Every native command the casting screens call, in one place, with the
// argument keys and answers the native side defines.
import { invoke, listen } from '../native';
import type { TorrentStatus } from '../torrent/store';
import type { CastDeviceInfo, DiagCheck, DlnaDeviceInfo, RendererStatus } from './types';

export type PrepareArgs = {
  path: string;
  audioIndex: number;
  transcodeAudio: boolean;
  channels: number;
};

// One track of a multi-track copy: a stream of the source (`file` null) or
// of an external file, counted among the streams of its kind in its input.
export type TrackSource = {
  file: string | null;
  index: number;
  lang: string | null;
  title: string | null;
  transcode: boolean;
  channels: number;
};

export const native = {
  // discovery (Chromecast and DLNA)
  cast_discover_start: (hints: string[]) => invoke<null>('cast_discover_start', { hints }),
  cast_discover_stop: () => invoke<null>('cast_discover_stop'),
  dlna_discover_start: (hints: string[]) => invoke<null>('dlna_discover_start', { hints }),
  dlna_discover_stop: () => invoke<null>('dlna_discover_stop'),
  cast_devices: () => invoke<CastDeviceInfo[]>('cast_devices'),
  dlna_devices: () => invoke<DlnaDeviceInfo[]>('dlna_devices'),
  // Chromecast session
  cast_connect: (device: CastDeviceInfo) => invoke<null>('cast_connect', { device }),
  cast_status: () => invoke<RendererStatus>('cast_status'),
  cast_control: (action: string, value: number | null) => invoke<null>('cast_control', { action, value }),
  cast_disconnect: () => invoke<number>('cast_disconnect'),
  cast_load: (a: { path: string; position: number; title: string | null; hidden: boolean; hls: string | null }) =>
    invoke<null>('cast_load', a),
  cast_load_url: (a: { url: string; name: string; position: number; title: string | null }) => invoke<null>('cast_load_url', a),
  cast_serve_torrent: (a: { infoHash: string; index: number; name: string; deviceIp: string; hidden: boolean }) =>
    invoke<string>('cast_serve_torrent', a),
  // DLNA session
  dlna_connect: (device: DlnaDeviceInfo) => invoke<null>('dlna_connect', { device }),
  dlna_status: () => invoke<RendererStatus>('dlna_status'),
  dlna_control: (action: string, value: number | null) => invoke<null>('dlna_control', { action, value }),
  dlna_disconnect: () => invoke<number>('dlna_disconnect'),
  dlna_load: (a: { path: string; position: number; title: string | null; hidden: boolean; subtitle: string | null }) =>
    invoke<null>('dlna_load', a),
  dlna_load_url: (a: {
    url: string;
    mime: string;
    size: number;
    duration: number;
    position: number;
    title: string | null;
    subtitle: string | null;
  }) => invoke<null>('dlna_load_url', a),
  // preparation and the prepared-copy cache
  cast_prepare_cached: (a: { path: string; audioIndex: number; transcodeAudio: boolean }) =>
    invoke<string | null>('cast_prepare_cached', a),
  cast_prepare: (a: PrepareArgs & { hevcTag: boolean; duration: number; capBytes: number }) => invoke<string>('cast_prepare', a),
  cast_prepare_tracks: (a: {
    path: string;
    audio: TrackSource[];
    subs: TrackSource[];
    hevcTag: boolean;
    duration: number;
    capBytes: number;
    probe: boolean;
  }) => invoke<string | null>('cast_prepare_tracks', a),
  cast_hls_prepare: (a: PrepareArgs & { fmp4: boolean; duration: number }) => invoke<string>('cast_hls_prepare', a),
  cast_prepare_cancel: () => invoke<null>('cast_prepare_cancel'),
  cast_forget_prepared: (path: string) => invoke<null>('cast_forget_prepared', { path }),
  cast_cache_size: () => invoke<number>('cast_cache_size'),
  cast_clear_cache: () => invoke<number>('cast_clear_cache'),
  on_prepare_progress: (fn: (fraction: number) => void) => listen<number>('halvane://cast-prepare', fn),
  // the device check
  cast_diagnose: (a: { ip: string; castPort: number | null; dlnaLocation: string | null }) => invoke<DiagCheck[]>('cast_diagnose', a),
  // torrents
  torrent_local_path: (infoHash: string, index: number) => invoke<{ path: string; complete: boolean } | null>('torrent_local_path', { infoHash, index }),
  torrent_status: (infoHash: string, index: number) => invoke<TorrentStatus>('torrent_status', { infoHash, index }),
};
