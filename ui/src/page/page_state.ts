// The player page's own state: what is open, the title, the start screen and
// the routing of mpv's events.
export * from '../page_state/ui_store';
export * from '../page_state/links';
export {
  PageState,
  page_hooks,
  close_to_start,
  show_start_screen,
  update_taskbar_progress,
  display_title,
  is_network_url,
} from '../page_state/routing';
import { audio_start } from '../audio';
import { endcard_start } from '../endcard/endcard';
import { link_poster_tick, reset_link_posters } from '../page_state/link_posters';
import { page_state_start as start_routing } from '../page_state/routing';


export function page_state_start(): () => void {
  const stopRouting = start_routing();
  const stopAudio = audio_start();
  const stopEndCard = endcard_start();
  const tick = setInterval(link_poster_tick, 1000);
  return () => {
    stopAudio();
    stopEndCard();
    clearInterval(tick);
    stopRouting();
    reset_link_posters();
  };
}
