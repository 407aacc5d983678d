// The folders mpv searches for a file's external subtitles and audio.
import { invoke } from '../native';
import { is_link } from './format';
import { mpv_set_property } from './mpv';
import { unexpected } from './unexpected';

export interface TrackDirs {
  subs: string[];
  audio: string[];
}

export const DEFAULT_SUB_DIRS = ['Subs', 'subs', 'Subtitles', 'subtitles'];

export async function set_external_dirs(path: string): Promise<void> {
  if (is_link(path)) return;
  let dirs: TrackDirs | null = null;
  try {
    dirs = await invoke('external_track_dirs', { path });
  } catch {
    dirs = null;
  }
  const subs = [...new Set([...(dirs?.subs ?? []), ...DEFAULT_SUB_DIRS])];
  // As lists: mpv splits a path list given as text on the system's own
  // separator (":" here), which a folder name may contain.
  await mpv_set_property('sub-file-paths', subs).catch(unexpected('player/track_dirs: mpv_set_property sub-file-paths'));
  await mpv_set_property('audio-file-paths', dirs?.audio ?? []).catch(unexpected('player/track_dirs: mpv_set_property audio-file-paths'));
}
