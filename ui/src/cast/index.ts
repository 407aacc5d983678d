// Casting on the player page: its layers, and the hooks through which the
// facade, the page state and the track menus reach the session.
import { h, Fragment } from 'preact';
import { links } from '../page_state/links';
import { plug } from '../playback/neighbours';
import { provide_remote_ops } from '../facade/remote';
import { PlayerStore } from '../player/store';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { CastScreen } from './CastScreen';
import { DeviceCheckDialog } from './DeviceCheckDialog';
import { is_url } from './logic';
import {
  cast_seek,
  cast_set_volume,
  cast_step_volume,
  cast_toggle_mute,
  cast_toggle_pause,
  cast_unmute,
} from './remote_control';
import { cast_advance, cast_play_entry, cast_stop, cast_switch_audio, cast_switch_subtitle, Session } from './session';
import { CastStore, feed_facade } from './store';
import './cast.css';
import './settings_section';

export { CastMenu } from './CastMenu';
export { CastStore } from './store';

export function CastLayers() {
  return h(Fragment, null, h(CastScreen, null), h(DeviceCheckDialog, null));
}

// The cast button shows for a local file or a torrent stream, and always
// while a session runs.
export function cast_button_shown(): boolean {
  if (CastStore.active.value) return true;
  const f = PlayerStore.filePath.value;
  if (!PlayerStore.hasFile.value || !f) return false;
  return !is_url(f) || parse_torrent_stream_url(f) !== null;
}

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
  links.castActive = () => CastStore.active.value;
  links.castIsAdvancing = () => Session.advancing;
  links.castStop = (message: string) => cast_stop({ osd: message });
  links.castSession = () => CastStore.active.value;
  plug({
    castRemote: () => CastStore.remote.value,
    castSession: () => CastStore.active.value,
    castForwardAudio: (t) => void cast_switch_audio(t),
    castForwardSubtitle: (t) => void cast_switch_subtitle(t),
    castPlayEntry: (e) => void cast_play_entry(e),
  });
  return stopFeed;
}
