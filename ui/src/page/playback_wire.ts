// Where the tracks, chapters, controls, queue and stepping plug into the
// page: the event routing's links, the playback facade's local operations
// and the readers of mpv start-up.
import { effect } from '@preact/signals';
import { localOps, provide_local_ops } from '../facade/facade';
import { CastStore } from '../facade/remote';
import { mixState, ops } from '../ops/ops';
import { chrome, links } from '../page_state/links';
import { seekDeps } from '../seekbar/deps';
import { propertyHooks } from '../player/properties';
import { readers } from '../player/running';
import { PlayerStore } from '../player/store';
import { drop_queue_posters, load_queue_prefs, PlaylistStore, play_queue_entry, queue_folder, refresh_queue } from '../queue/queue';
import {
  load_frame_step_prefs, step_frame, step_on_path_change, step_on_pause_change, step_on_playback_restart, stepping_backward,
  undo_step_for_play, undo_step_for_seek,
} from '../stepping/step';
import { cycle_subs, pick_track_files, toggle_subs } from '../tracks/choose';
import { AudioMixStore, set_audio_mix, toggle_mix_track } from '../tracks/mix';
import { read_tracks } from '../tracks/read';
import { follow_track_lists, restore_tracks } from '../tracks/restore';
import { go_to_chapter, read_chapters, step_chapter } from '../playback/chapters';
import {
  ab_loop_clear, ab_loop_reset, ab_loop_step, apply_stored_controls, cycle_loop_mode, reset_video_transform, set_loop_mode, set_speed,
  set_video_transform, set_volume, speed_step, toggle_mute, toggle_normalise, toggle_pause,
} from '../playback/controls';
import { plug } from '../tracks/neighbours';

// The key table's actions these modules own, by action id.
export const playback_actions: Record<string, () => unknown> = {
  frame_prev: () => step_frame(-1),
  frame_next: () => step_frame(1),
  loop: cycle_loop_mode,
  ab_loop: ab_loop_step,
  ab_clear: ab_loop_clear,
  normalize: toggle_normalise,
  subs_toggle: toggle_subs,
  subs_next: () => cycle_subs(1),
  subs_prev: () => cycle_subs(-1),
};

function plug_in(): void {
  Object.assign(links, {
    frameStepPauseHook: () => step_on_pause_change(PlayerStore.paused.value),
    frameStepRestartHook: step_on_playback_restart,
    frameStepForget: step_on_path_change,
    backwardStepping: stepping_backward,
    resetVideoTransforms: reset_video_transform,
    clearAbLoop: ab_loop_reset,
    restoreTracks: restore_tracks,
    readTracks: read_tracks,
    readChapters: read_chapters,
    readQueue: refresh_queue,
    fillQueueFromFolder: queue_folder,
    dropQueuePosters: drop_queue_posters,
  });
  provide_local_ops({
    toggle_pause,
    undo_step_for_play: async () => {
      await undo_step_for_play();
    },
    go_to_chapter: (chapter) => go_to_chapter(chapter.index),
    step_chapter,
    set_volume: async (v) => {
      await set_volume(v);
    },
    toggle_mute,
    set_speed: async (x) => {
      await set_speed(x);
    },
    speed_step,
    play_queue_entry: async (entry) => {
      const known = PlaylistStore.entries.value.find((e) => e.index === entry.index);
      await play_queue_entry(known ?? { index: entry.index, path: entry.path ?? '', title: '', named: false });
    },
  });
  seekDeps.undo_step_for_seek = () => undo_step_for_seek() ?? null;
  plug({
    castRemote: () => CastStore.remote.value,
    castSession: () => CastStore.active.value,
    setFileDialogOpen: (open) => {
      chrome.fileDialogOpen.value = open;
    },
    closeCurtain: () => localOps.close_curtain(),
  });
  Object.assign(ops, {
    abLoopStep: () => void ab_loop_step(),
    toggleLeveling: () => void toggle_normalise(),
    levelingPossible: () => !CastStore.remote.value,
    setVideoTransform: (name: string, value: string) => void set_video_transform(name, value),
    pickTrackFiles: (kind: 'audio' | 'sub') => void pick_track_files(kind),
    setAudioMix: (on: boolean) => void set_audio_mix(on),
    toggleMixTrack: (id: number) => {
      const t = PlayerStore.audioTracks.value.find((x) => x.id === id);
      if (t) void toggle_mix_track(t);
    },
  });
  readers.tracks = read_tracks;
  readers.chapters = read_chapters;
  propertyHooks.trackListChanged = () => void read_tracks();
  propertyHooks.chapterListChanged = () => void read_chapters();
}

// The menus' view of the audio mix.
function follow_mix(): () => void {
  return effect(() => {
    mixState.on.value = AudioMixStore.multi.value;
    mixState.playing.value = AudioMixStore.ticked.value.length;
    mixState.possible.value = !CastStore.active.value;
  });
}

let stops: (() => void)[] = [];

// Once mpv is ready: the stored controls applied and everything plugged in.
export async function start_playback_parts(): Promise<void> {
  for (const stop of stops.splice(0)) stop();
  load_frame_step_prefs();
  load_queue_prefs();
  plug_in();
  stops = [follow_track_lists(), follow_mix()];
  await set_loop_mode(PlayerStore.loopMode.value);
  await apply_stored_controls();
}
