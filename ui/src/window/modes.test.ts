import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { scripted_native, flush } from '../page_state/test_native';
import { reset_player_store, PlayerStore } from '../player/store';
import { PageState } from '../page_state/routing';
import { chrome } from '../page_state/links';
import { follow_window_geometry, reset_window_modes, toggle_fullscreen, toggle_mini, WindowModes } from './modes';
import { load_window_prefs } from './prefs';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

function native(glide: boolean) {
  return scripted_native({
    'plugin:window|scale_factor': 1,
    'plugin:window|inner_size': { width: 1100, height: 660 },
    'plugin:window|outer_size': { width: 1100, height: 660 },
    'plugin:window|outer_position': { x: 410, y: 210 },
    'plugin:window|current_monitor': {
      position: { x: 0, y: 0 },
      size: { width: 1920, height: 1080 },
      workArea: { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 } },
      scaleFactor: 1,
    },
    window_frame_glide: glide,
    window_shape_lock: null,
    primary_button_down: false,
  });
}

async function settle(ms: number): Promise<void> {
  for (let i = 0; i < ms / 10; i++) {
    await vi.advanceTimersByTimeAsync(10);
    await flush(10);
  }
}

describe('window modes against a scripted window', () => {
  let stop: () => void = () => {};
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    reset_player_store();
    reset_window_modes();
    load_window_prefs();
    chrome.fullscreen.value = false;
    chrome.isMaximized.value = false;
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  function open_video(w: number, h: number): void {
    PageState.showEmpty.value = false;
    PlayerStore.filename.value = 'film.mkv';
    PlayerStore.filePath.value = '/v/film.mkv';
    PlayerStore.videoW.value = w;
    PlayerStore.videoH.value = h;
    PlayerStore.decoded.value = { w, h, dw: w, dh: h, rotate: 0 };
  }

  it('a 1920 × 800 video glides 1100 × 660 to 1320 × 550, centred, then locks the shape', async () => {
    const calls = native(true);
    stop = follow_window_geometry();
    open_video(1920, 800);
    await settle(200);
    const glide = calls.find((c) => c.cmd === 'window_frame_glide');
    expect(glide?.args).toEqual({ x: 300, y: 265, width: 1320, height: 550, ms: 240 });
    const locks = calls.filter((c) => c.cmd === 'window_shape_lock').map((c) => c.args);
    expect(locks.at(-1)).toEqual({ width: 1920, height: 800 });
    expect(calls.filter((c) => c.cmd === 'plugin:window|set_min_size').at(-1)?.args.value).toEqual({ width: 768, height: 320 });
    // The same shape again is not fitted again.
    const n = calls.filter((c) => c.cmd === 'window_frame_glide').length;
    PlayerStore.decoded.value = { w: 1920, h: 800, dw: 1920, dh: 800, rotate: 0 };
    await settle(100);
    expect(calls.filter((c) => c.cmd === 'window_frame_glide').length).toBe(n);
  });

  it('the next file keeps the window as it is under an open dialog and fits it once the dialog closes', async () => {
    const calls = native(true);
    stop = follow_window_geometry();
    chrome.sheetOpen.value = true;
    open_video(1920, 800);
    await settle(200);
    expect(calls.filter((c) => c.cmd === 'window_frame_glide' || c.cmd === 'window_shape_lock')).toEqual([]);
    chrome.sheetOpen.value = false;
    await settle(200);
    expect(calls.find((c) => c.cmd === 'window_frame_glide')?.args).toEqual({ x: 300, y: 265, width: 1320, height: 550, ms: 240 });
  });

  it('a refused glide sets the size and the place itself', async () => {
    const calls = native(false);
    stop = follow_window_geometry();
    open_video(1920, 800);
    await settle(200);
    expect(calls.find((c) => c.cmd === 'plugin:window|set_size')?.args.value).toEqual({ width: 1320, height: 550 });
    expect(calls.find((c) => c.cmd === 'plugin:window|set_position')?.args.value).toEqual({ x: 300, y: 265 });
  });

  it('the mini player goes to the corner above the others and comes back', async () => {
    const calls = native(true);
    open_video(1920, 800);
    await toggle_mini();
    expect(WindowModes.mini.value).toBe(true);
    expect(calls.find((c) => c.cmd === 'window_frame_glide')?.args).toEqual({ x: 1920 - 420 - 24, y: 1080 - 175 - 24, width: 420, height: 175, ms: 0 });
    expect(calls.find((c) => c.cmd === 'plugin:window|set_always_on_top')?.args.value).toBe(true);
    const left = calls.length;
    await toggle_mini();
    expect(WindowModes.mini.value).toBe(false);
    // Unlocked, back in one move-and-resize, and only then the larger minimum.
    const back = calls.slice(left).map((c) => c.cmd);
    expect(calls.slice(left).find((c) => c.cmd === 'window_frame_glide')?.args).toEqual({ x: 410, y: 210, width: 1100, height: 660, ms: 0 });
    expect(back.indexOf('window_shape_lock')).toBeLessThan(back.indexOf('window_frame_glide'));
    expect(back.indexOf('window_frame_glide')).toBeLessThan(back.indexOf('plugin:window|set_min_size'));
    expect(calls.filter((c) => c.cmd === 'plugin:window|set_always_on_top').at(-1)?.args.value).toBe(false);
  });

  it('fullscreen shows the veil on the monitor first, and hides it after the change', async () => {
    const calls = native(true);
    open_video(1920, 800);
    const going = toggle_fullscreen();
    await settle(200);
    await going;
    const order = calls.map((c) => `${c.cmd}${c.args.label === 'veil' ? '@veil' : ''}`);
    const shown = order.indexOf('plugin:window|show@veil');
    expect(shown).toBeGreaterThan(-1);
    expect(order.indexOf('plugin:window|set_fullscreen')).toBeGreaterThan(shown);
    expect(calls.find((c) => c.cmd === 'plugin:event|emit_to')?.args).toEqual({ target: 'veil', event: 'veil-color', payload: '#000' });
    expect(calls.find((c) => c.cmd === 'plugin:window|set_size' && c.args.label === 'veil')?.args.value).toEqual({ width: 1920, height: 1080 });
    expect(chrome.fullscreen.value).toBe(true);
    await settle(600);
    expect(order.length).toBeGreaterThan(0);
    expect(calls.some((c) => c.cmd === 'plugin:window|hide' && c.args.label === 'veil')).toBe(true);
    expect(chrome.fsTransition.value).toBe(false);
  });
});
