// Casting on the player page: its layers, and the hooks through which the
// facade, the page state and the track menus reach the session.
import { h, Fragment } from 'preact';
import { links } from '../page_state/links';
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
import { cast_advance, cast_play_entry, cast_session_log, cast_stop, cast_switch_audio, cast_switch_subtitle, Session } from './session';
import { CastStore, feed_facade, load_profiles } from './store';
import { reportHooks } from '../report/build';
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
  reportHooks.castSession = () => {
    const l = cast_session_log();
    if (!l) return null;
    return {
      transport: l.transport,
      model: l.model || null,
      capabilities: l.capabilities || null,
      container: l.container ?? '',
      verdict: l.verdict,
      state: l.state,
      error: l.error,
      fetches: l.fetches,
      started: l.startedAt,
      ended: l.endedAt,
      endReason: l.ending,
      deviceName: l.deviceName,
    };
  };
  // Device names are private; the report redacts what these list.
  reportHooks.deviceNames = () => [...CastStore.tvs.value.map((e) => e.name), ...Object.values(load_profiles()).map((p) => p.name)];
  reportHooks.deviceModels = () => CastStore.tvs.value.map((e) => e.model).filter((m) => m !== '');
  return stopFeed;
}
