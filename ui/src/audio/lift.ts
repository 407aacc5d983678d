// Keeps the main subtitle line above the control bar while the controls
// show, and tells the sublines script where the second line goes.
import { computed, effect, signal } from '@preact/signals';
import { mpv_command, mpv_get_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { SecondSubStore } from '../player/stores';
import { chrome, links } from '../page_state/links';
import { clamp_place, default_place, lift_ceiling, load_place, send_place, type Place } from './second_sub';
import { unexpected } from '../player/unexpected';

export const liftState = {
  enabled: signal(true),
  barPx: signal(0),
  windowPx: signal(0),
  marginY: signal(34),
  held: signal<number | null>(null),
  dragging: signal<Place | null>(null),
  hoverPlace: signal<Place | null>(null),
  // The drag layer is on the page; without it the script hides the line.
  layer: signal(false),
};

export function read_lift_pref(): boolean {
  try {
    return localStorage.getItem('halvane.subLift') !== '0';
  } catch {
    return true;
  }
}

export const ceiling = computed<number | null>(() => {
  const l = liftState;
  if (l.held.value !== null) return l.held.value;
  if (!l.enabled.value || !(l.barPx.value > 0)) return null;
  if (chrome.idle.value || chrome.sheetOpen.value || chrome.fileDialogOpen.value) return null;
  return lift_ceiling(l.windowPx.value, l.barPx.value, l.marginY.value, 8);
});

// The user's own sub-pos while lifted, and the last ceiling applied.
let savedPos: number | null = null;
let lastApplied: number | null | undefined;
let chain: Promise<void> = Promise.resolve();

export function apply_ceiling(next: number | null): Promise<void> {
  if (next !== null && lastApplied !== undefined && lastApplied !== null && Math.abs(next - lastApplied) <= 0.2) return chain;
  if (next === lastApplied) return chain;
  lastApplied = next;
  chain = chain.then(async () => {
    if (next === null) {
      if (savedPos !== null) await mpv_command('set', ['sub-pos', String(savedPos)]).catch(unexpected('audio/lift: mpv_command set'));
      savedPos = null;
      return;
    }
    if (savedPos === null) {
      const v = await mpv_get_property<number>('sub-pos', 'double').catch(unexpected('audio/lift: mpv_get_property sub-pos', 100));
      savedPos = Number.isFinite(v) ? v : 100;
    }
    await mpv_command('set', ['sub-pos', String(Math.min(savedPos, next))]).catch(unexpected('audio/lift: mpv_command set'));
  });
  return chain;
}

// A drag of the main line sets a new user position.
export function set_user_sub_pos(v: number): void {
  if (savedPos !== null) savedPos = v;
  void mpv_command('set', ['sub-pos', String(v)]).catch(unexpected('audio/lift: mpv_command set'));
}

export const secondVisible = computed(
  () => PlayerStore.subTracks.value.some((t) => t.secondary) && SecondSubStore.shown.value && !links.castSession(),
);

export const effectivePlace = computed<Place>(() => {
  const l = liftState;
  if (l.dragging.value) return l.dragging.value;
  if (l.hoverPlace.value) return l.hoverPlace.value;
  const base = SecondSubStore.place.value ?? default_place(l.marginY.value);
  return clamp_place(base, {
    chromeVisible: !chrome.idle.value,
    height: l.windowPx.value,
    titleBarPx: chrome.topBarPx.value,
    liftOn: l.enabled.value,
    barPx: l.barPx.value,
  });
});

export function lift_start(): () => void {
  liftState.enabled.value = read_lift_pref();
  SecondSubStore.place.value = load_place();
  const resize = () => (liftState.windowPx.value = window.innerHeight);
  resize();
  window.addEventListener('resize', resize);
  const stops = [
    effect(() => {
      if (PlayerStore.ready.value)
        void mpv_get_property<number>('sub-margin-y', 'int64')
          .then((v) => {
            if (Number.isFinite(v)) liftState.marginY.value = v;
          })
          .catch(unexpected('audio/lift: .then'));
    }),
    effect(() => void apply_ceiling(ceiling.value)),
    effect(() => {
      if (SecondSubStore.drawer.value && liftState.layer.value) send_place(secondVisible.value, effectivePlace.value);
    }),
  ];
  return () => {
    window.removeEventListener('resize', resize);
    for (const s of stops) s();
  };
}

export function reset_lift(): void {
  savedPos = null;
  lastApplied = undefined;
  chain = Promise.resolve();
}
