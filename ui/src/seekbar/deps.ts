// What the seek bar uses of neighbouring screens (frame stepping, casting,
// watch-together rooms, torrents). Those screens set these when they start;
// until then the seek bar acts as if none of them were in use.
import { signal } from '@preact/signals';

export const seekDeps = {
  // Ends a frame-step state before a seek; a task to wait for, or null.
  undo_step_for_seek: (): Promise<void> | null => null,
  // A receiver plays the media.
  casting: (): boolean => false,
  castTime: (): number => 0,
  cast_seek: (_t: number): void => {},
  // A watch-together room that does not let this member drive.
  roomRefuses: (): boolean => false,
  report_to_room: (_pos: number): void => {},
};

// The downloaded stretches of the playing torrent file, as [start, end]
// fractions of its length, ascending.
export const bufferedBands = signal<[number, number][]>([]);
