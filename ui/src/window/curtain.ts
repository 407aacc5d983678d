// The file-change curtain: a layer over the picture while one file changes
// to the next, lifted once the new one has loaded and the window settled.
import { signal } from '@preact/signals';
import { PlayerStore } from '../player/store';
import { LinkDialogStore } from '../player/stores';

export const Curtain = {
  on: signal(false),
  ms: signal(0),
  bare: signal(false),
};

const st = {
  loaded: false,
  safety: undefined as ReturnType<typeof setTimeout> | undefined,
  lift: undefined as ReturnType<typeof setTimeout> | undefined,
  bareTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};

const opening = (): boolean => LinkDialogStore.busy.value;

function video_showing(): boolean {
  const s = PlayerStore;
  return s.hasFile.value && s.sourceTransfer.value !== null && s.videoW.value > 0 && s.videoH.value > 0;
}

function close(): void {
  const showing = video_showing();
  Curtain.ms.value = showing ? 80 : 0;
  Curtain.on.value = true;
  Curtain.bare.value = !showing && !opening();
  clearTimeout(st.bareTimer);
  st.bareTimer = setTimeout(() => (Curtain.bare.value = false), 1000);
}

function arm_safety(): void {
  clearTimeout(st.safety);
  st.safety = setTimeout(() => {
    if (opening()) arm_safety();
    else lift();
  }, 2500);
}

export function lift(t = 200): void {
  clearTimeout(st.safety);
  clearTimeout(st.lift);
  st.loaded = false;
  Curtain.bare.value = false;
  if (Curtain.on.value) {
    Curtain.ms.value = t;
    Curtain.on.value = false;
  }
}

// Before the next file: waits for the fade when a video was showing.
export async function before_switch(): Promise<void> {
  st.loaded = false;
  arm_safety();
  if (Curtain.on.value) return;
  const showing = video_showing();
  close();
  if (showing) await new Promise((r) => setTimeout(r, 100));
}

export function on_path_change(): void {
  if (Curtain.on.value) return;
  st.loaded = false;
  close();
  arm_safety();
}

export function on_file_loaded(): void {
  if (!Curtain.on.value) return;
  st.loaded = true;
  clearTimeout(st.lift);
  st.lift = setTimeout(() => lift(), 700);
}

// The fit has settled (or will in `t` ms).
export function curtain_settled(t: number): void {
  if (Curtain.on.value && st.loaded) lift(Math.max(t, 200));
}

export function reset_curtain(): void {
  for (const t of [st.safety, st.lift, st.bareTimer]) clearTimeout(t);
  st.loaded = false;
  Curtain.on.value = false;
  Curtain.ms.value = 0;
  Curtain.bare.value = false;
  if (opening()) Curtain.bare.value = false;
}
