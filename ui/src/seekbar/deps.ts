// What the seek bar uses of neighbouring screens: frame stepping (a port), the
// receiver and the watch-together room (through the playback facade), and a
// torrent's downloaded bands.
import { signal } from '@preact/signals';
import { report_to_room, room_refuses } from '../facade/facade';
import { CastStore, remoteOps } from '../facade/remote';

// What the seek bar needs of frame stepping, handed in by the page at its start.
export interface SeekbarPorts {
  // Ends a frame-step state before a seek; a task to wait for, or null.
  undo_step_for_seek(): Promise<void> | null;
}

const ports = {} as SeekbarPorts;

export function wire_seekbar(implementation: SeekbarPorts): void {
  Object.assign(ports, implementation);
}

export const seekDeps = {
  undo_step_for_seek: (): Promise<void> | null => ports.undo_step_for_seek(),
  casting: (): boolean => CastStore.remote.value,
  castTime: (): number => CastStore.time.value,
  cast_seek: (t: number): void => void remoteOps.cast_seek(t),
  // Refuses (with its message) when a room does not let this member drive.
  roomRefuses: (): boolean => room_refuses(),
  report_to_room: (pos: number): void => report_to_room({ position: pos }),
};

// The downloaded stretches of the playing torrent file, as [start, end]
// fractions of its length, ascending. The torrent screen fills it.
export const bufferedBands = signal<[number, number][]>([]);
