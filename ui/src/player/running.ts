// What the running player page shares with the screens around it: the start
// screen flags, the property re-read and the interpolated position.
import { mpv_get_property } from './mpv';
import { apply_property, lastTimePosAt, OBSERVED } from './properties';
import { PlayerStore } from './store';

export const ui = {
  startScreen: { value: true },
  awaitingFile: false,
};

export async function refresh_properties(): Promise<void> {
  if (!PlayerStore.ready.value) return;
  for (const o of OBSERVED) {
    if (!o.tick) continue;
    try {
      apply_property(o.name, await mpv_get_property(o.name, o.format));
    } catch {
      if (o.nullable) apply_property(o.name, null);
    }
  }
}

export function interpolated_time(now = performance.now()): number {
  const s = PlayerStore;
  if (s.paused.value || s.eofReached.value || lastTimePosAt === null) return s.timePos.value;
  const gap = (now - lastTimePosAt) / 1000;
  return gap <= 1 ? s.timePos.value + gap * s.speed.value : s.timePos.value;
}
