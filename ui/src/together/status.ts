// What the controller tells the room dialog, the room chip and the loading box.
import { computed, signal } from '@preact/signals';
import { RoomStore } from './client';
import type { RoomContent } from './room';

export type Match = 'unknown' | 'exact' | 'rip' | 'mismatch';

export const SyncStatusStore = {
  unopenable: signal<RoomContent | null>(null),
  match: signal<Match>('unknown'),
  opening: signal(false),
  failed: signal(false),
  failedReason: signal(''),
  // What the room asks this player to open, waiting for the user's yes.
  asking: signal<RoomContent | null>(null),
  holdingUp: computed(() => RoomStore.on.value && RoomStore.waiting.value.includes(RoomStore.me.value)),
};
