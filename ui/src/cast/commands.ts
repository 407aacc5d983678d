// Every native command the casting screens call, in one place: each takes
// its arguments and answers as its declaration in native/commands.ts says.
import { type Args, invoke, listen } from '../native';

export const native = {
  // discovery (Chromecast and DLNA)
  cast_discover_start: (hints: string[]) => invoke('cast_discover_start', { hints }),
  cast_discover_stop: () => invoke('cast_discover_stop'),
  dlna_discover_start: (hints: string[]) => invoke('dlna_discover_start', { hints }),
  dlna_discover_stop: () => invoke('dlna_discover_stop'),
  cast_devices: () => invoke('cast_devices'),
  dlna_devices: () => invoke('dlna_devices'),
  // Chromecast session
  cast_connect: (device: Args<'cast_connect'>['device']) => invoke('cast_connect', { device }),
  cast_status: () => invoke('cast_status'),
  cast_control: (action: string, value: number | null) => invoke('cast_control', { action, value }),
  cast_disconnect: () => invoke('cast_disconnect'),
  cast_load: (a: Args<'cast_load'>) => invoke('cast_load', a),
  cast_load_url: (a: Args<'cast_load_url'>) => invoke('cast_load_url', a),
  cast_serve_torrent: (a: Args<'cast_serve_torrent'>) => invoke('cast_serve_torrent', a),
  // DLNA session
  dlna_connect: (device: Args<'dlna_connect'>['device']) => invoke('dlna_connect', { device }),
  dlna_status: () => invoke('dlna_status'),
  dlna_control: (action: string, value: number | null) => invoke('dlna_control', { action, value }),
  dlna_disconnect: () => invoke('dlna_disconnect'),
  dlna_load: (a: Args<'dlna_load'>) => invoke('dlna_load', a),
  dlna_load_url: (a: Args<'dlna_load_url'>) => invoke('dlna_load_url', a),
  // preparation and the prepared-copy cache
  cast_prepare_cached: (a: Args<'cast_prepare_cached'>) => invoke('cast_prepare_cached', a),
  cast_prepare: (a: Args<'cast_prepare'>) => invoke('cast_prepare', a),
  cast_prepare_tracks: (a: Args<'cast_prepare_tracks'>) => invoke('cast_prepare_tracks', a),
  cast_hls_prepare: (a: Args<'cast_hls_prepare'>) => invoke('cast_hls_prepare', a),
  cast_prepare_cancel: () => invoke('cast_prepare_cancel'),
  cast_forget_prepared: (path: string) => invoke('cast_forget_prepared', { path }),
  cast_cache_size: () => invoke('cast_cache_size'),
  cast_clear_cache: () => invoke('cast_clear_cache'),
  on_prepare_progress: (fn: (fraction: number) => void) => listen<number>('halvane://cast-prepare', fn),
  // the device check
  cast_diagnose: (a: Args<'cast_diagnose'>) => invoke('cast_diagnose', a),
  // torrents
  torrent_local_path: (infoHash: string, index: number) => invoke('torrent_local_path', { infoHash, index }),
  torrent_status: (infoHash: string, index: number) => invoke('torrent_status', { infoHash, index }),
};
