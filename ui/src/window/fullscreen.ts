// Fullscreen behind the veil: a window the size of the monitor shown over the
// change, and the window's own view of its state on each resize. Leaving the
// mini player first is a port (the mini player leaves fullscreen itself).
import { chrome } from '../page_state/links';
import { PageState } from '../page_state/routing';
import { PlayerStore } from '../player/store';
import { win } from './native';
import { WindowPrefsStore } from './prefs';
import { save_geometry_later } from './geometry';
import { sleep, WindowModes } from './mode_state';
import { unexpected } from '../player/unexpected';

export interface FullscreenPorts {
  leaveMini(): Promise<void>;
}

const ports = {} as FullscreenPorts;

export function wire_fullscreen(implementation: FullscreenPorts): void {
  Object.assign(ports, implementation);
}

const st = {
  veilTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};

function end_transition(): void {
  clearTimeout(st.veilTimer);
  st.veilTimer = undefined;
  chrome.fsTransition.value = false;
  void win.hide('veil').catch(unexpected('window/fullscreen: win.hide veil'));
}

function two_frames(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const once = () => {
      if (!done) (done = true), resolve();
    };
    requestAnimationFrame(() => requestAnimationFrame(once));
    setTimeout(once, 100);
  });
}

async function veil_step(): Promise<void> {
  if (!WindowPrefsStore.value.fsMask) return;
  const color = PageState.showEmpty.value && !PlayerStore.hasFile.value ? '#101016' : '#000';
  void win.emitTo('veil', 'veil-color', color).catch(unexpected('window/fullscreen: win.emitTo veil'));
  chrome.fsTransition.value = true;
  clearTimeout(st.veilTimer);
  st.veilTimer = setTimeout(end_transition, 500);
  // The hidden veil is put on the monitor while the frames pass.
  const placed = win
    .currentMonitor()
    .then(async (mon) => {
      if (!mon) return;
      await win.setPosition(mon.rect.x, mon.rect.y, 'veil');
      await win.setSize(mon.rect.w, mon.rect.h, 'veil');
    })
    .catch(unexpected('shutter show'));
  await two_frames();
  await sleep(30);
  await placed;
  if (!chrome.fsTransition.value) return;
  try {
    await win.show('veil');
    if (!chrome.fsTransition.value) await win.hide('veil');
    else await win.setAlwaysOnTop(true, 'veil');
  } catch (err) {
    console.error('shutter show failed:', err);
  }
}

export async function toggle_fullscreen(): Promise<void> {
  if (WindowModes.mini.value) await ports.leaveMini();
  if (chrome.fullscreen.value) return exit_fullscreen();
  await enter_fullscreen();
}

export async function enter_fullscreen(): Promise<void> {
  if (chrome.fullscreen.value) return;
  if (WindowModes.mini.value) await ports.leaveMini();
  await veil_step();
  chrome.fullscreen.value = true;
  await win.setFullscreen(true).catch(unexpected('window/fullscreen: win.setFullscreen'));
}

export async function exit_fullscreen(): Promise<void> {
  if (!chrome.fullscreen.value) return;
  await veil_step();
  chrome.fullscreen.value = false;
  await win.setFullscreen(false).catch(unexpected('window/fullscreen: win.setFullscreen'));
}

// Each resize: the window's own view of its state, and a transition ends
// 60 ms after its last resize.
export function on_window_resized(): void {
  void Promise.all([win.isMaximized(), win.isFullscreen()])
    .then(([max, fs]) => {
      chrome.isMaximized.value = max;
      chrome.fullscreen.value = fs;
    })
    .catch(unexpected('window/fullscreen: .then'));
  if (chrome.fsTransition.value) {
    clearTimeout(st.veilTimer);
    st.veilTimer = setTimeout(end_transition, 60);
  }
  save_geometry_later();
}


export function reset_fullscreen(): void {
  clearTimeout(st.veilTimer);
}
