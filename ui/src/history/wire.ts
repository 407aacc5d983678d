// Starts history and resume on the player page: preferences, the resume
// marker, the position saves and the recent list on the start screen.
import { effect } from '@preact/signals';
import { is_link } from '../player/format';
import { PlayerStore } from '../player/store';
import { flush_position, note_position } from './positions';
import { read_history_prefs } from './prefs';
import { refresh_recent } from './recent';
import { resume_hint, take_resume_marker } from './resume';
import { remember_title } from './titles';

export interface HistoryStart {
  // The path the resume marker asks to reopen, when no files wait.
  reopen: string | null;
  stop: () => void;
}

export function history_start(files: string[], marker: string | null, startScreen: { value: boolean }): HistoryStart {
  read_history_prefs();
  let reopen: string | null = null;
  if (files.length) resume_hint(files[0]!);
  else reopen = take_resume_marker(marker);
  const s = PlayerStore;
  let hadFile = false;
  const stops = [
    effect(() => {
      if (s.paused.value) note_position(true);
    }),
    effect(() => {
      const has = s.filename.value !== null;
      if (hadFile && !has) flush_position();
      hadFile = has;
    }),
    effect(() => {
      const title = s.mediaTitle.value;
      const path = s.filePath.value;
      if (title && path && is_link(path)) remember_title(path, title);
    }),
    effect(() => {
      if (startScreen.value) void refresh_recent();
    }),
  ];
  const onUnload = () => flush_position();
  window.addEventListener('pagehide', onUnload);
  window.addEventListener('beforeunload', onUnload);
  return {
    reopen,
    stop: () => {
      for (const stop of stops) stop();
      window.removeEventListener('pagehide', onUnload);
      window.removeEventListener('beforeunload', onUnload);
    },
  };
}

// The one-second tick's part.
export function history_tick(): void {
  note_position(false);
}
