// What the facade reads of casting and of the watch-together room. The
// screens that own these fill them; until then they sit at their inert
// defaults (no receiver, no room), so every gate lets local playback through.
import { signal } from '@preact/signals';

export type CastTransport = 'chromecast' | 'dlna' | 'airplay' | null;

export const CastStore = {
  // a cast session exists (also while it still connects)
  active: signal(false),
  // the receiver plays the media
  remote: signal(false),
  transport: signal<CastTransport>(null),
  time: signal(0),
  duration: signal(0),
  paused: signal(true),
  // the receiver's own scale, 0..1
  volume: signal(1),
  muted: signal(false),
  volumeAdjustable: signal(true),
  airplayTracks: signal(false),
};

export const RoomStore = {
  on: signal(false),
  mayDrive: signal(true),
  timeline: signal<{ speed?: number } | null>(null),
};

export interface QueueEntry {
  index: number;
  path?: string;
}

// The receiver and room operations; the casting and room code replace them.
export interface RemoteOps {
  cast_toggle_play(): Promise<void> | void;
  cast_seek(time: number): Promise<void> | void;
  cast_step_queue(dir: 1 | -1): Promise<void> | void;
  cast_play_entry(entry: QueueEntry): Promise<void> | void;
  cast_unmute(): Promise<void> | void;
  cast_set_volume(v: number): Promise<void> | void;
  cast_change_volume(delta: number): Promise<void> | void;
  cast_toggle_mute(): Promise<void> | void;
  room_publish_position(paused: boolean, position: number, speed: number): void;
  // A change of this member's begins; the room's corrections wait for it.
  room_hold(): void;
}

const inert = (): void => {};

export const remoteOps: RemoteOps = {
  cast_toggle_play: inert,
  cast_seek: inert,
  cast_step_queue: inert,
  cast_play_entry: inert,
  cast_unmute: inert,
  cast_set_volume: inert,
  cast_change_volume: inert,
  cast_toggle_mute: inert,
  room_publish_position: inert,
  room_hold: inert,
};

export function provide_remote_ops(ops: Partial<RemoteOps>): void {
  Object.assign(remoteOps, ops);
}
