// The playback operations and the queue as the controls, menus and end card
// use them: the playback facade, the queue and the tracks modules; the window
// buttons are ports the page hands in at its start.
import {
  playback_go_to_chapter,
  playback_play_entry,
  playback_set_speed,
  playback_set_volume,
  playback_step_chapter,
  playback_step_queue,
  playback_toggle_mute,
  playback_toggle_pause,
} from '../facade/facade';
import { cycle_loop_mode } from '../playback/controls';
import { PlaylistStore, queue_poster, remove_queue_entry, type QueueEntry } from '../queue/queue';
import { choose_track } from '../tracks/choose';
import type { Chapter, Track } from '../player/store';

export type { QueueEntry };

export const queue = {
  entries: PlaylistStore.entries,
  posters: PlaylistStore.posters,
  autoAdvance: PlaylistStore.autoAdvance,
  fetchPoster: (path: string): Promise<void> => queue_poster(path),
};

export interface PlaybackWindowPorts {
  toggleFullscreen(): void;
  minimize(): void;
  close(): void;
}

const windowPorts = {} as PlaybackWindowPorts;

export function wire_playback_window(ports: PlaybackWindowPorts): void {
  Object.assign(windowPorts, ports);
}

export const playback = {
  togglePause: (): Promise<void> => playback_toggle_pause(),
  setVolume: (v: number): void => void playback_set_volume(v),
  toggleMute: (): void => void playback_toggle_mute(),
  setSpeed: (v: number): void => void playback_set_speed(v),
  stepQueue: (d: 1 | -1): void => void playback_step_queue(d),
  playEntry: (e: QueueEntry): Promise<void> => playback_play_entry(e),
  goToChapter: (c: Chapter): void => void playback_go_to_chapter(c),
  stepChapter: (d: 1 | -1): void => void playback_step_chapter(d),
  cycleLoop: (): void => void cycle_loop_mode(),
  chooseTrack: (kind: 'audio' | 'sub', t: Track | null): Promise<void> => choose_track(kind, t),
  removeEntry: (e: QueueEntry): Promise<void> => remove_queue_entry(e.index),
  toggleFullscreen: (): void => windowPorts.toggleFullscreen(),
  minimize: (): void => windowPorts.minimize(),
  close: (): void => windowPorts.close(),
};
