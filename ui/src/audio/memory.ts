// The per-file memories that delays and the second subtitle use, backed by
// the history's stores (and its privacy rules).
import { remember_delay, remember_sub_speed, remembered_delays, remembered_sub_speed } from '../history/choices';
import { PlayerStore } from '../player/store';
import { track_signature } from '../tracks/match';
import { localTrackMemory } from '../tracks/memory';
import type { AudioMemory } from './links';

export function history_memory(): AudioMemory {
  return {
    storedDelays: (path: string) => {
      const d = remembered_delays(path);
      return { sub: d.subDelay, audio: d.audioDelay, sub2: d.sub2Delay, subSpeed: remembered_sub_speed(path) };
    },
    rememberDelay: remember_delay,
    rememberSubSpeed: remember_sub_speed,
    rememberSecond: (path: string | null, track: { id: number } | null) => {
      if (!path) return;
      const list = PlayerStore.subTracks.value;
      const t = track ? list.find((x) => x.id === track.id) : undefined;
      localTrackMemory.remember(path, 'sub2', t ? track_signature(t, list) : 'no');
    },
  };
}
