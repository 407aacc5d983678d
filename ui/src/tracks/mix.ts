// Several audio tracks heard together through one mix graph.
import { signal } from '@preact/signals';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { PlayerStore, type Track } from '../player/store';
import { toast } from '../player/toast';
import { read_text } from '../player/mpv_read';
import { read_tracks_soon } from './read';
import { drop_track_restore } from './restore';
import { t } from '../i18n/locale';

export const AudioMixStore = {
  multi: signal(false),
  ticked: signal<number[]>([]),
};

// The ids the current graph was built over.
let graphIds: number[] = [];

export function mix_graph(ids: readonly number[], heard: readonly number[]): string {
  const inputs = ids.map((id) => `[aid${id}]`).join('');
  const weights = ids.map((id) => (heard.includes(id) ? 1 : 0)).join(' ');
  return `${inputs}amix=inputs=${ids.length}:normalize=0:weights=${weights},alimiter=limit=1:level=0[ao]`;
}

async function set_heard(heard: number[]): Promise<void> {
  drop_track_restore();
  if (heard.some((id) => !graphIds.includes(id))) graphIds = PlayerStore.audioTracks.value.map((t) => t.id);
  await mpv_set_property('file-local-options/lavfi-complex', mix_graph(graphIds, heard));
  AudioMixStore.ticked.value = heard;
}

const label_of = (id: number | undefined): string =>
  PlayerStore.audioTracks.value.find((t) => t.id === id)?.label ?? `Track ${id}`;

// A new file starts without a mix; its graph ended with the old file.
export function reset_audio_mix(): void {
  AudioMixStore.multi.value = false;
  AudioMixStore.ticked.value = [];
  graphIds = [];
}

// Back to one plain audio track: the graph cleared and aid re-selected.
export async function clear_mix_graph(keep: number | undefined): Promise<void> {
  reset_audio_mix();
  await mpv_set_property('file-local-options/lavfi-complex', '');
  await mpv_command('set', ['aid', 'no']);
  if (keep !== undefined) await mpv_command('set', ['aid', String(keep)]);
}

export async function set_audio_mix(on: boolean): Promise<void> {
  const s = PlayerStore;
  if (on) {
    if (await read_text('audio-spdif')) {
      toast(t('osd.mix_spdif'));
      return;
    }
    const tracks = s.audioTracks.value;
    const first = (tracks.find((t) => t.selected) ?? tracks[0])?.id;
    if (first === undefined) return;
    graphIds = [];
    try {
      await set_heard([first]);
      AudioMixStore.multi.value = true;
    } catch (err) {
      toast(t('osd.track_failed'));
      console.error('audio mix failed:', err);
    }
    return;
  }
  if (!AudioMixStore.multi.value) return;
  const keep = AudioMixStore.ticked.value[0] ?? s.audioTracks.value[0]?.id;
  try {
    await clear_mix_graph(keep);
    toast(label_of(keep));
  } catch {
    toast(t('osd.track_failed'));
  }
  read_tracks_soon();
}

export async function toggle_mix_track(track: Track): Promise<void> {
  if (!AudioMixStore.multi.value) return;
  const now = AudioMixStore.ticked.value;
  const heard = now.includes(track.id) ? now.filter((id) => id !== track.id) : [...now, track.id];
  if (heard.length === 0) return;
  try {
    await set_heard(heard);
    toast(heard.length > 1 ? t('osd.mix_on', { n: heard.length }) : label_of(heard[0]));
  } catch (err) {
    toast(t('osd.track_failed'));
    console.error('audio mix failed:', err);
  }
}
