// Hands the seek bar's operations to the playback facade.
import { effect } from '@preact/signals';
import { provide_local_ops } from '../facade/facade';
import { CastStore } from '../facade/remote';
import { follow_playback } from '../seekbar/pointer';
import { seek_by, seek_percent } from '../seekbar/seek';
import { load_seekbar_prefs } from '../seekbar/store';

export function seekbar_start(): () => void {
  load_seekbar_prefs();
  provide_local_ops({ seek_by, seek_percent });
  // While a receiver plays, the knob follows its time.
  return effect(() => {
    void CastStore.time.value;
    if (CastStore.remote.value) follow_playback();
  });
}
