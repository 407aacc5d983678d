// Hands the seek bar's operations to the page state's event routing and to
// the playback facade.
import { effect } from '@preact/signals';
import { provide_local_ops } from '../facade/facade';
import { CastStore } from '../facade/remote';
import { links } from '../page_state/links';
import { follow_playback } from '../seekbar/pointer';
import { start_previews } from '../seekbar/previews';
import { note_seek_path, reset_scrub, seek_by, seek_percent } from '../seekbar/seek';
import { load_seekbar_prefs, SeekBarStore } from '../seekbar/store';
import { PlayerStore } from '../player/store';

export function seekbar_start(): () => void {
  load_seekbar_prefs();
  links.seekbarFollow = follow_playback;
  links.startPreviews = start_previews;
  links.resetExactSeekSlowness = () => {
    note_seek_path(PlayerStore.filePath.value);
    reset_scrub();
  };
  links.seeking = () => SeekBarStore.dragging.value || SeekBarStore.scrubbing || SeekBarStore.settling;
  provide_local_ops({ seek_by, seek_percent });
  // While a receiver plays, the knob follows its time.
  return effect(() => {
    void CastStore.time.value;
    if (CastStore.remote.value) follow_playback();
  });
}
