// "Show the controls while paused": a pause by key keeps the controls up,
// though the pointer rests, until playback resumes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { chrome } from '../page_state/links';
import { PlayerStore } from '../player/store';
import { WindowPrefsStore, DEFAULTS } from '../window/prefs';
import { visibility_start } from '../window/visibility';
import { on_key_down } from './input_handlers';

vi.mock('./input_handlers', async (orig) => {
  const mod = await orig<typeof import('./input_handlers')>();
  return mod;
});

let stop = () => {};
beforeEach(() => {
  vi.useFakeTimers();
  WindowPrefsStore.value = { ...DEFAULTS, autoHide: 'always', hideDelay: 800, pauseShowsBar: true };
  PlayerStore.filename.value = 'a.mkv';
  PlayerStore.paused.value = false;
  stop = visibility_start();
});
afterEach(() => {
  stop();
  PlayerStore.filename.value = null;
  vi.useRealTimers();
});

const space = () => on_key_down(new KeyboardEvent('keydown', { code: 'Space', key: ' ' }));

describe('the controls while paused', () => {
  it('stay after a pause by key while the pointer rests, and go once playback resumes', () => {
    vi.advanceTimersByTime(1000);
    expect(chrome.idle.value).toBe(true);
    space();
    PlayerStore.paused.value = true; // mpv's answer
    vi.advanceTimersByTime(5000);
    expect(chrome.idle.value).toBe(false);
    space();
    PlayerStore.paused.value = false;
    vi.advanceTimersByTime(1000);
    expect(chrome.idle.value).toBe(true);
  });

  it('fade as usual with the option off', () => {
    WindowPrefsStore.value = { ...WindowPrefsStore.value, pauseShowsBar: false };
    space();
    PlayerStore.paused.value = true;
    vi.advanceTimersByTime(1000);
    expect(chrome.idle.value).toBe(true);
  });
});

