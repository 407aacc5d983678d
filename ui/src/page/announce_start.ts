// The announcements' place in the page: what the surfaces depend on, the
// start-up step, and the rules while the page runs.
import { PageState } from '../page_state/routing';
import { links } from '../page_state/links';
import { UiStore } from '../page_state/ui_store';
import { PlayerStore } from '../player/store';
import { parts } from './page_parts';
import { windowState } from '../ops/ops';
import { LinkDialogStore } from '../torrent/dialog_state';
import { titleBarHooks } from '../controls/TitleBar';
import { postHooks } from '../announce/views';
import { scheduleAnnouncements, showContext, startAnnouncements } from '../announce/store';

export { AnnouncementStore, pickStartEntry, pickTitlebarEntry, setAnnouncementsEnabled } from '../announce/store';

export function announce_start(): () => void {
  Object.assign(showContext, {
    fullscreen: () => windowState.fullscreen.value,
    mini: () => windowState.mini.value,
    casting: () => links.castActive(),
    inRoom: () => links.roomJoined(),
    startScreen: () => PageState.showEmpty.value && !PlayerStore.hasFile.value,
    covered: () => UiStore.any.value || LinkDialogStore.linkOpen.value,
  });
  postHooks.press = (e) => titleBarHooks.press(e);
  parts.load_announcements = startAnnouncements;
  return scheduleAnnouncements();
}
