// The announcements' place in the page: the rules while the page runs.
import { scheduleAnnouncements } from '../announce/store';

export { AnnouncementStore, pickStartEntry, pickTitlebarEntry, setAnnouncementsEnabled } from '../announce/store';

export function announce_start(): () => void {
  return scheduleAnnouncements();
}
