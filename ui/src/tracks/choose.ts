// Selecting, choosing (selecting and remembering), adding and removing
// audio and subtitle tracks.
import { invoke } from '../native';
import { AUDIO_EXTENSIONS, SUBTITLE_EXTENSIONS } from '../player/extensions';
import { base_name } from '../player/format';
import { mpv_command } from '../player/mpv';
import { PlayerStore, type Track } from '../player/store';
import { toast } from '../player/toast';
import { neighbours } from './neighbours';
import { track_signature } from './match';
import { AudioMixStore, clear_mix_graph } from './mix';
import { read_tracks, read_tracks_soon } from './read';
import { drop_track_restore } from './restore';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export type TrackKind = 'audio' | 'sub';

export async function select_track(kind: TrackKind, track: Track | null): Promise<void> {
  try {
    if (kind === 'sub' && track?.secondary) await mpv_command('set', ['secondary-sid', 'no']);
    await mpv_command('set', [kind === 'audio' ? 'aid' : 'sid', track ? String(track.id) : 'no']);
    toast(track ? track.label : t(kind === 'sub' ? 'osd.subs_off' : 'osd.audio_off'));
    read_tracks_soon();
  } catch (err) {
    toast(t('osd.track_failed'));
    console.error('selectTrack failed:', err);
  }
}

export async function choose_track(kind: TrackKind, track: Track | null): Promise<void> {
  drop_track_restore();
  if (kind === 'audio' && AudioMixStore.multi.value) {
    await clear_mix_graph(undefined).catch(unexpected('tracks/choose: clear_mix_graph'));
  }
  await select_track(kind, track);
  const s = PlayerStore;
  const path = s.filePath.value;
  if (!s.hasFile.value || !path) return;
  const list = kind === 'audio' ? s.audioTracks.value : s.subTracks.value;
  const sig = track ? track_signature(track, list) : null;
  neighbours.memory.remember(path, kind, sig ?? 'no');
  if (kind === 'sub' && track?.secondary) neighbours.memory.remember(path, 'sub2', 'no');
  if (neighbours.roomShares(kind)) neighbours.shareTrackChoice(kind, sig);
  if (neighbours.castRemote()) {
    if (kind === 'audio') {
      if (track) neighbours.castForwardAudio(track);
    } else neighbours.castForwardSubtitle(track);
  }
}

export async function attach_track(kind: TrackKind, path: string): Promise<void> {
  try {
    await mpv_command(kind === 'sub' ? 'sub-add' : 'audio-add', [path, 'select']);
    toast(t(kind === 'sub' ? 'osd.sub_added' : 'osd.audio_added'), { sub: base_name(path) });
    read_tracks_soon();
  } catch (err) {
    toast(t('osd.track_failed'));
    console.error('attachTrack failed:', err);
  }
}

export async function remove_external_sub(track: Track): Promise<boolean> {
  if (!track.external) return false;
  try {
    await mpv_command('sub-remove', [track.id]);
  } catch (err) {
    console.error('sub-remove failed:', err);
    return false;
  }
  await read_tracks();
  return true;
}

export async function pick_track_files(kind: TrackKind): Promise<void> {
  if (!PlayerStore.hasFile.value) return;
  const filter =
    kind === 'sub'
      ? { name: t('dialog.subtitles'), extensions: SUBTITLE_EXTENSIONS }
      : { name: t('dialog.audio'), extensions: AUDIO_EXTENSIONS };
  let picked: string[] | null = null;
  neighbours.setFileDialogOpen(true);
  try {
    const chosen = await invoke('plugin:dialog|open', {
      options: { multiple: true, filters: [filter, { name: t('dialog.all_files'), extensions: ['*'] }] },
    });
    picked = typeof chosen === 'string' ? [chosen] : chosen;
  } catch (err) {
    console.error('track dialog failed:', err);
  } finally {
    neighbours.setFileDialogOpen(false);
  }
  for (const p of picked ?? []) await attach_track(kind, p);
}

// The subtitle switched off by the toggle, to switch back on.
let toggledOff: { path: string; id: number } | null = null;

export async function toggle_subs(): Promise<void> {
  const s = PlayerStore;
  const subs = s.subTracks.value;
  const on = subs.find((t) => t.selected);
  if (on) {
    if (s.filePath.value) toggledOff = { path: s.filePath.value, id: on.id };
    await choose_track('sub', null);
    return;
  }
  if (subs.length === 0) {
    toast(t('osd.no_subs'));
    return;
  }
  const back = toggledOff && toggledOff.path === s.filePath.value ? subs.find((t) => t.id === toggledOff!.id) : undefined;
  await choose_track('sub', back ?? subs[0]!);
}

export async function cycle_subs(direction: 1 | -1): Promise<void> {
  const subs = PlayerStore.subTracks.value;
  if (subs.length === 0) {
    toast(t('osd.no_subs'));
    return;
  }
  const cycle: (Track | null)[] = [null, ...subs];
  const at = subs.findIndex((t) => t.selected) + 1;
  const next = (at + direction + cycle.length) % cycle.length;
  await choose_track('sub', cycle[next] ?? null);
}
