// Sets up watch-together for the life of the page: the controller, the
// player's hooks into it, the facade's view of the room and the openers.
import { effect } from '@preact/signals';
import { provide_remote_ops, RoomStore as FacadeRoom } from '../facade/remote';
import { LoadingStore } from '../loading/LoadingBox';
import { UiStore } from '../page_state/ui_store';
import { plug } from '../tracks/neighbours';
import { hold_own_change, publish_playback, publish_track, RoomStore } from './client';
import { controller_start } from './controller';
import { DeepLinkStore } from './deep_link';
import { SyncStatusStore } from './status';

export function together_start(): () => void {
  const stopController = controller_start();
  provide_remote_ops({ room_publish_position: publish_playback, room_hold: hold_own_change });
  plug({
    roomShares: (kind) => RoomStore.on.value && RoomStore.shares(kind),
    shareTrackChoice: (kind, sig) => publish_track(kind, sig),
  });
  const stops = [
    effect(() => {
      FacadeRoom.on.value = RoomStore.on.value;
      FacadeRoom.mayDrive.value = RoomStore.mayDrive.value;
      FacadeRoom.timeline.value = RoomStore.timeline.value;
    }),
    effect(() => {
      const opening = SyncStatusStore.opening.value;
      if (opening !== LoadingStore.roomSince.value > 0) LoadingStore.roomSince.value = opening ? Date.now() : 0;
    }),
    // A join link and a question of the room bring the dialog up.
    effect(() => {
      if (DeepLinkStore.code.value || SyncStatusStore.asking.value) UiStore.room.value = true;
    }),
  ];
  return () => {
    stopController();
    for (const stop of stops) stop();
  };
}
