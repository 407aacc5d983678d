// What the window's modes share: the gliding and mini flags, the minimum
// sizes, and the lock and mini-change marks the fit and the mini player both
// read.
import { signal } from '@preact/signals';
import { chrome } from '../page_state/links';
import { windowState } from '../ops/ops';

export const MIN = { w: 480, h: 320 };
export const MINI_MIN = { w: 240, h: 135 };
export const PAD = 24;

export const WindowModes = {
  gliding: signal(false),
  mini: windowState.mini,
};

export const shared = {
  // The shape lock last applied, as its key; null makes the next one apply.
  appliedLock: null as string | null,
  // Entering or leaving the mini player moves the window: no fit or snap then.
  miniChanging: false,
};

export function reset_shared(): void {
  shared.appliedLock = null;
  shared.miniChanging = false;
}

export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
export const size_owned = (): boolean => chrome.fullscreen.value || chrome.isMaximized.value;
