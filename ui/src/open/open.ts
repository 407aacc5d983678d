// Opening files and links: everything the user opens reaches mpv here.
import { invoke } from '../native';
import { note_open_attempt } from '../player/open_failure';
import { open_dialog } from '../native/dialog';
import { chrome } from '../page_state/links';
import { AUDIO_EXTENSIONS, SUBTITLE_EXTENSIONS, TORRENT_EXTENSION, VIDEO_EXTENSIONS } from '../player/extensions';
import { base_name, extension, is_audio_file, strip_extension } from '../player/format';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { hooks } from '../player/hooks';
import { PlayerStore } from '../player/store';
import { TorrentStore, type TorrentFile } from '../player/stores';
import { toast } from '../player/toast';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { attach_track } from '../tracks/choose';
import { t } from '../i18n/locale';

export { attach_track };

export type Kind = 'video' | 'sub' | 'audio' | 'torrent';

export function kind_of(path: string): Kind {
  const ext = extension(path);
  if (SUBTITLE_EXTENSIONS.includes(ext)) return 'sub';
  if (AUDIO_EXTENSIONS.includes(ext)) return 'audio';
  if (ext === TORRENT_EXTENSION) return 'torrent';
  return 'video';
}

export interface PendingTrack {
  kind: 'sub' | 'audio';
  path: string;
}
let pendingTracks: PendingTrack[] = [];

export function take_pending_tracks(): PendingTrack[] {
  const out = pendingTracks;
  pendingTracks = [];
  return out;
}

const stem = (p: string) => strip_extension(base_name(p)).toLowerCase();

export function audio_joins_video(
  audioPath: string,
  audioDuration: number | null,
  videoPath: string | null,
  videoDuration: number,
): boolean {
  if (videoPath) {
    const v = stem(videoPath);
    if (v !== '' && stem(audioPath).startsWith(v)) return true;
  }
  if (!(videoDuration > 0) || audioDuration === null || !(audioDuration > 0)) return true;
  return Math.abs(audioDuration - videoDuration) <= Math.max(videoDuration * 0.05, 10);
}

export async function attach_pending_tracks(): Promise<void> {
  const list = take_pending_tracks();
  const ordered = [...list.filter((t) => t.kind === 'sub'), ...list.filter((t) => t.kind === 'audio')];
  for (const t of ordered) await attach_track(t.kind, t.path);
}

function playing_has_no_picture(): boolean {
  const s = PlayerStore;
  if (!s.hasFile.value) return false;
  const path = s.filePath.value;
  return is_audio_file(path) || (s.tracksOf.value === path && s.pictureTracks.value === 0);
}

export async function open_paths(paths: string[]): Promise<void> {
  if (paths.length === 0) return;
  let videos: string[] = [];
  const subs: string[] = [];
  let audio: string[] = [];
  const torrents: string[] = [];
  for (const p of paths) {
    const k = kind_of(p);
    if (k === 'sub') subs.push(p);
    else if (k === 'audio') audio.push(p);
    else if (k === 'torrent') torrents.push(p);
    else videos.push(p);
  }
  if (torrents.length && !videos.length) {
    hooks.openTorrentFile(torrents[0]!);
    return;
  }
  const playing = PlayerStore.hasFile.value;
  if (!videos.length && audio.length && (!playing || playing_has_no_picture())) {
    videos = audio;
    audio = [];
  }
  if (!videos.length && audio.length && playing) {
    let durations: (number | null)[] = [];
    try {
      durations = await invoke('audio_durations', { paths: audio });
    } catch {
      durations = [];
    }
    const vPath = PlayerStore.filePath.value;
    const vDur = PlayerStore.duration.value;
    if (!audio.every((a, i) => audio_joins_video(a, durations[i] ?? null, vPath, vDur))) {
      videos = audio;
      audio = [];
    }
  }
  if (!videos.length) {
    if (!playing) {
      toast(t('osd.attach_no_file'));
      return;
    }
    for (const s of subs) await attach_track('sub', s);
    for (const a of audio) await attach_track('audio', a);
    return;
  }
  note_open_attempt(videos[0]!);
  await hooks.beforeLoad(videos[0]!);
  pendingTracks = [...subs.map((path) => ({ kind: 'sub' as const, path })), ...audio.map((path) => ({ kind: 'audio' as const, path }))];
  await mpv_command('loadfile', [videos[0]!]);
  for (const v of videos.slice(1)) await mpv_command('loadfile', [v, 'append']);
  await mpv_set_property('pause', false);
  hooks.filesOpened(videos);
}

export function torrent_subs_for(files: TorrentFile[], videoPath: string): TorrentFile[] {
  const subs = files.filter((f) => SUBTITLE_EXTENSIONS.includes(extension(f.path)));
  if (!subs.length) return [];
  const videoCount = files.filter((f) => VIDEO_EXTENSIONS.includes(extension(f.path))).length;
  if (videoCount <= 1) return subs;
  const name = stem(videoPath);
  return name === '' ? [] : subs.filter((f) => f.path.toLowerCase().includes(name));
}

let lastTorrentSubsPath: string | null = null;

export async function add_torrent_subs(): Promise<void> {
  const path = PlayerStore.filePath.value;
  const parsed = path ? parse_torrent_stream_url(path) : null;
  const info = TorrentStore.info.value;
  if (!path || !parsed || !info || info.infoHash !== parsed.infoHash || path === lastTorrentSubsPath) return;
  lastTorrentSubsPath = path;
  const file = info.files.find((f) => f.index === parsed.index);
  if (!file) return;
  for (const sub of torrent_subs_for(info.files, file.path)) {
    try {
      await mpv_command('sub-add', [sub.url, 'auto']);
    } catch (err) {
      console.error('[torrent] sub-add failed:', err);
    }
  }
}

export async function open_file_dialog(): Promise<void> {
  let picked: string[] | null = null;
  chrome.fileDialogOpen.value = true;
  try {
    picked = await open_dialog({
      multiple: true,
      filters: [
        { name: t('dialog.video'), extensions: [...VIDEO_EXTENSIONS, TORRENT_EXTENSION] },
        { name: t('dialog.all_files'), extensions: ['*'] },
      ],
    });
  } catch (err) {
    console.error('open dialog failed:', err);
  } finally {
    chrome.fileDialogOpen.value = false;
  }
  if (picked && picked.length) await open_paths(picked);
}
