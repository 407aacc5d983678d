// Starts the seek bar's reactions to the player: per-file seek state, the
// knob following playback and the preview start for each new file.
import { effect } from '@preact/signals';
import { PlayerStore } from '../player/store';
import { follow_playback } from './pointer';
import { start_previews } from './previews';
import { note_seek_path, reset_scrub } from './seek';
import { load_seekbar_prefs } from './store';

export function seekbar_start(): () => void {
  load_seekbar_prefs();
  const s = PlayerStore;
  const stops = [
    effect(() => {
      note_seek_path(s.filePath.value);
      reset_scrub();
    }),
    effect(() => {
      void s.timePos.value;
      follow_playback();
    }),
    effect(() => {
      if (s.duration.value > 0 && s.filePath.value) void start_previews();
    }),
  ];
  return () => {
    for (const stop of stops) stop();
  };
}
