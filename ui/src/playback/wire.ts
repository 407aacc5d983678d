// Where the tracks, chapters, controls, queue and stepping meet the mpv
// events. The page's event routing calls the `on_*` functions; until it
// does, `start_playback_parts` follows the events itself.
import { mpv_observe } from '../player/mpv';
import { propertyHooks } from '../player/properties';
import { readers } from '../player/start';
import { PlayerStore } from '../player/store';
import { drop_queue_posters, load_queue_prefs, queue_on_files_opened, refresh_queue } from '../queue/queue';
import {
  load_frame_step_prefs,
  step_on_path_change,
  step_on_pause_change,
  step_on_playback_restart,
} from '../stepping/step';
import { read_tracks } from '../tracks/read';
import { follow_track_lists, restore_tracks } from '../tracks/restore';
import { read_chapters } from './chapters';
import { ab_loop_reset, apply_stored_controls, reset_video_transform, set_loop_mode } from './controls';

export async function on_file_loaded(): Promise<void> {
  await reset_video_transform();
  await ab_loop_reset();
  await restore_tracks();
  await refresh_queue();
}

export function on_property(name: string, data: unknown): void {
  switch (name) {
    case 'pause':
      step_on_pause_change(data === true);
      break;
    case 'path':
      step_on_path_change();
      break;
    case 'playlist-count':
      void refresh_queue();
      break;
    case 'filename':
      if (data === null) drop_queue_posters();
      break;
  }
}

export function on_playback_restart(): void {
  step_on_playback_restart();
}

export function on_files_opened(paths: readonly string[]): void {
  void queue_on_files_opened(paths);
}

let stops: (() => void)[] = [];

// Once mpv is ready: stored controls applied, readers and events hooked.
export async function start_playback_parts(followEvents = true): Promise<void> {
  for (const stop of stops.splice(0)) stop();
  load_frame_step_prefs();
  load_queue_prefs();
  readers.tracks = read_tracks;
  readers.chapters = read_chapters;
  propertyHooks.trackListChanged = () => void read_tracks();
  propertyHooks.chapterListChanged = () => void read_chapters();
  stops.push(follow_track_lists());
  if (followEvents) {
    stops.push(
      mpv_observe((ev) => {
        if (ev.event === 'property-change' && ev.name !== null) on_property(ev.name, ev.data);
        else if (ev.event === 'file-loaded') void on_file_loaded();
        else if (ev.event === 'playback-restart') on_playback_restart();
      }),
    );
  }
  await set_loop_mode(PlayerStore.loopMode.value);
  await apply_stored_controls();
}
