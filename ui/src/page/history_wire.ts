// Starts history and resume on the player page: preferences, the resume
// marker, the position saves at unload and the recent list.
import { flush_position, note_position } from '../history/positions';
import { read_history_prefs } from '../history/prefs';
import { refresh_recent } from '../history/recent';
import { resume_hint, take_resume_marker } from '../history/resume';

export interface HistoryStart {
  // The path the resume marker asks to reopen, when no files wait.
  reopen: string | null;
  stop: () => void;
}

export function history_start(files: string[], marker: string | null): HistoryStart {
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
