// When the chrome (title bar, controls, chips) shows and fades, and when the
// cursor hides over the player.
import { computed, effect, signal } from '@preact/signals';
import { CastStore } from '../facade/remote';
import { listen } from '../native';
import { chrome } from '../page_state/links';
import { PlayerStore } from '../player/store';
import { SeekBarStore } from '../seekbar/store';
import { WindowModes } from './modes';
import { Curtain } from './curtain';
import { WindowPrefsStore, type CursorHide } from './prefs';

export const mayHide = computed(() => {
  const a = WindowPrefsStore.value.autoHide;
  return a === 'always' || (a === 'fullscreen' && (chrome.fullscreen.value || WindowModes.mini.value));
});

// A pause by key with "Show the controls while paused" on holds the controls
// until playback resumes; the rest timer alone let them fade while paused.
export const pauseHold = signal(false);

export function hold_while_paused(pausing: boolean): void {
  pauseHold.value = pausing;
  reveal_chrome();
}

export const pointerIdle = computed(
  () =>
    PlayerStore.hasFile.value &&
    !(pauseHold.value && PlayerStore.paused.value) &&
    !SeekBarStore.dragging.value &&
    !chrome.oscHover.value &&
    !chrome.barHover.value &&
    !chrome.chipHover.value &&
    !chrome.uiVisible.value &&
    !chrome.overlayOpen.value &&
    !CastStore.active.value,
);

export const unsteady = computed(() => chrome.resizing.value || WindowModes.gliding.value || Curtain.bare.value);

export const idleNow = computed(() => chrome.tuning.value || unsteady.value || (mayHide.value && pointerIdle.value));

export function cursor_hidden(
  mode: CursorHide,
  s: { pointerIdle: boolean; idle: boolean; tuning: boolean; unsteady: boolean; inTitlebar: boolean },
): boolean {
  if (s.inTitlebar || mode === 'never') return false;
  if (mode === 'always') return s.pointerIdle;
  return s.idle && !s.tuning && !s.unsteady;
}

let uiTimer: ReturnType<typeof setTimeout> | undefined;

function hover_from(target: EventTarget | null): void {
  const el = target instanceof Element ? target : null;
  chrome.oscHover.value = !!el?.closest('.osc');
  chrome.barHover.value = !!el?.closest('.title-bar');
  chrome.chipHover.value = !!el?.closest('[data-chip]');
}

// Shows the chrome and starts the rest time after which it may go.
export function reveal_chrome(ev?: PointerEvent | MouseEvent): void {
  if (ev) hover_from(ev.target);
  chrome.uiVisible.value = true;
  clearTimeout(uiTimer);
  uiTimer = setTimeout(() => (chrome.uiVisible.value = false), Math.max(WindowPrefsStore.value.hideDelay, 200));
}

export async function with_file_dialog<T>(op: () => Promise<T>): Promise<T> {
  chrome.fileDialogOpen.value = true;
  try {
    return await op();
  } finally {
    chrome.fileDialogOpen.value = false;
  }
}

export function visibility_start(): () => void {
  let settleTimer: ReturnType<typeof setTimeout> | undefined;
  let wasUnsteady = false;
  let wasPaused = PlayerStore.paused.peek();
  const onMove = (e: PointerEvent) => reveal_chrome(e);
  const onShow = () => {
    if (document.visibilityState === 'visible') reveal_chrome();
  };
  const onFocus = () => reveal_chrome();
  window.addEventListener('pointermove', onMove, { passive: true });
  window.addEventListener('focus', onFocus);
  document.addEventListener('visibilitychange', onShow);
  const stops = [
    // A live resize of the window holds the chrome still.
    listen<boolean>('halvane://window-resizing', (on) => {
      chrome.resizing.value = on === true;
    }),
    effect(() => {
      const paused = PlayerStore.paused.value;
      if ((wasPaused && !paused) || !PlayerStore.hasFile.value) pauseHold.value = false;
      wasPaused = paused;
    }),
    effect(() => {
      chrome.idle.value = idleNow.value;
    }),
    effect(() => {
      const hidden = cursor_hidden(WindowPrefsStore.value.cursorHide, {
        pointerIdle: pointerIdle.value,
        idle: idleNow.value,
        tuning: chrome.tuning.value,
        unsteady: unsteady.value,
        inTitlebar: false,
      });
      chrome.cursorHidden.value = hidden;
      document.documentElement.classList.toggle('cursor-hidden', hidden);
    }),
    effect(() => {
      const u = unsteady.value;
      document.documentElement.classList.toggle('unsteady', u);
      if (u) {
        clearTimeout(settleTimer);
        chrome.settling.value = false;
      } else if (wasUnsteady) {
        chrome.settling.value = true;
        clearTimeout(settleTimer);
        settleTimer = setTimeout(() => (chrome.settling.value = false), 250);
      }
      wasUnsteady = u;
    }),
  ];
  reveal_chrome();
  return () => {
    window.removeEventListener('pointermove', onMove);
    window.removeEventListener('focus', onFocus);
    document.removeEventListener('visibilitychange', onShow);
    for (const s of stops) s();
    clearTimeout(uiTimer);
    clearTimeout(settleTimer);
  };
}
