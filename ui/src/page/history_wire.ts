// Starts history and resume on the player page: preferences, the resume
// marker, the position saves and the recent list, handed to the page state's
// event routing.
import { is_link } from '../player/format';
import { links } from '../page_state/links';
import { media_id } from '../history/ids';
import { finish_position, flush_position, note_position, resume_threshold } from '../history/positions';
import { is_private, link_posters_allowed, read_history_prefs } from '../history/prefs';
import { refresh_recent } from '../history/recent';
import { finish_resume, prepare_resume, resume_hint, take_resume_marker } from '../history/resume';
import { remember_title } from '../history/titles';

export interface HistoryStart {
  // The path the resume marker asks to reopen, when no files wait.
  reopen: string | null;
  stop: () => void;
}

export function history_start(files: string[], marker: string | null): HistoryStart {
  links.prepareResume = prepare_resume;
  links.finishResume = finish_resume;
  links.flushPosition = flush_position;
  links.finishPosition = finish_position;
  links.notePosition = note_position;
  links.rememberTitle = (path, title) => {
    if (is_link(path)) remember_title(path, title);
  };
  links.refreshRecent = refresh_recent;
  links.resumeAccepts = (pos, dur) => pos >= resume_threshold(dur) && !(dur > 0 && pos / dur > 0.97);
  links.isPrivatePath = is_private;
  links.linkPostersAllowed = link_posters_allowed;
  links.mediaId = media_id;
  read_history_prefs();
  let reopen: string | null = null;
  if (files.length) resume_hint(files[0]!);
  else reopen = take_resume_marker(marker);
  if (!files.length && marker === null) void refresh_recent();
  const onUnload = () => flush_position();
  window.addEventListener('pagehide', onUnload);
  window.addEventListener('beforeunload', onUnload);
  return {
    reopen,
    stop: () => {
      window.removeEventListener('pagehide', onUnload);
      window.removeEventListener('beforeunload', onUnload);
    },
  };
}

// History's share of the one-second tick.
export function history_tick(): void {
  note_position(false);
}
