// Where the tracks, chapters, controls, queue and stepping plug into the
// playback facade's local operations and the track menus, once mpv is ready.
import { effect } from '@preact/signals';
import { localOps, provide_local_ops } from '../facade/facade';
import { CastStore } from '../facade/remote';
import { mixState } from '../ops/ops';
import { chrome } from '../page_state/links';
import { PlayerStore } from '../player/store';
import { load_queue_prefs, PlaylistStore, play_queue_entry } from '../queue/queue';
import { load_frame_step_prefs, step_frame, undo_step_for_play } from '../stepping/step';
import { cycle_subs, toggle_subs } from '../tracks/choose';
import { AudioMixStore } from '../tracks/mix';
import { follow_track_lists } from '../tracks/restore';
import { go_to_chapter, step_chapter } from '../playback/chapters';
import {
  ab_loop_clear,
  ab_loop_step,
  apply_stored_controls,
  cycle_loop_mode,
  set_loop_mode,
  set_speed,
  set_volume,
  speed_step,
  toggle_mute,
  toggle_normalise,
  toggle_pause,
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
  plug({
    castRemote: () => CastStore.remote.value,
    castSession: () => CastStore.active.value,
    setFileDialogOpen: (open) => {
      chrome.fileDialogOpen.value = open;
    },
    closeCurtain: () => localOps.close_curtain(),
  });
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
