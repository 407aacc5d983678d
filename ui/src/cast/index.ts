// Casting on the player page: its layers, and the hooks through which the
// facade and the track menus reach the session.
import { h, Fragment } from 'preact';
import { plug } from '../tracks/neighbours';
import { provide_remote_ops } from '../facade/remote';
import { CastScreen } from './CastScreen';
import { DeviceCheckDialog } from './DeviceCheckDialog';
import {
  cast_seek,
  cast_set_volume,
  cast_step_volume,
  cast_toggle_mute,
  cast_toggle_pause,
  cast_unmute,
} from './remote_control';
import { cast_advance, cast_play_entry, cast_switch_audio, cast_switch_subtitle } from './session';
import { CastStore, feed_facade } from './store';
import './cast.css';
import './settings_section';

export { CastMenu } from './CastMenu';
export { CastStore } from './store';

export function CastLayers() {
  return h(Fragment, null, h(CastScreen, null), h(DeviceCheckDialog, null));
}

export { cast_button_shown } from './button';

export function cast_start_page(): () => void {
  const stopFeed = feed_facade();
  provide_remote_ops({
    cast_toggle_play: cast_toggle_pause,
    cast_seek,
    cast_step_queue: (dir) => void cast_advance(dir),
    cast_play_entry: (e) => void cast_play_entry(e),
    cast_unmute,
    cast_set_volume,
    cast_change_volume: cast_step_volume,
    cast_toggle_mute,
  });
  plug({
    castRemote: () => CastStore.remote.value,
    castSession: () => CastStore.active.value,
    castForwardAudio: (t) => void cast_switch_audio(t),
    castForwardSubtitle: (t) => void cast_switch_subtitle(t),
    castPlayEntry: (e) => void cast_play_entry(e),
  });
  return stopFeed;
}
