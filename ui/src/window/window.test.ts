import { describe, expect, it } from 'vitest';
import { fit_box, min_box, mini_size, place_box, snap_position, video_shape, ease_out_cubic, type ShapeInputs } from './fit_math';
import { DEFAULTS, fit_mode, parse_window_prefs } from './prefs';
import { cursor_hidden } from './visibility';

const work = { x: 0, y: 0, w: 1920, h: 1080 };
const room = (pad = 24, frame = { w: 0, h: 0 }) => ({ w: work.w - 2 * pad - frame.w, h: work.h - 2 * pad - frame.h });
const MIN = { w: 480, h: 320 };

describe('the fit', () => {
  it.each([
    // what, shape, area, room, box
    ['1920 × 800 at the area of 1100 × 660', { w: 1920, h: 800 }, 1100 * 660, room(), { w: 1320, h: 550 }],
    ['the size mode of 3840 × 2160 on a 1920 × 1080 area', { w: 3840, h: 2160 }, 3840 * 2160, room(), { w: 1835, h: 1032 }],
    ['9:16 in a 480 × 320 window gets the minimum box', { w: 1080, h: 1920 }, 480 * 320, room(), { w: 480, h: 853 }],
    ['without a known room', { w: 1920, h: 1080 }, 1100 * 660, null, { w: 1136, h: 639 }],
    ['a minimum box larger than the room', { w: 1080, h: 1920 }, 480 * 320, { w: 800, h: 600 }, { w: 480, h: 523 }],
  ] as const)('%s', (_what, shape, area, r, box) => {
    expect(fit_box({ shape, area, room: r, min: MIN })).toEqual(box);
  });

  it('minimum boxes of an aspect', () => {
    expect(min_box(2.4, 480, 320)).toEqual({ w: 768, h: 320 });
    expect(min_box(0.5625, 480, 320)).toEqual({ w: 480, h: 853 });
    expect(min_box(16 / 9, 240, 135)).toEqual({ w: 240, h: 135 });
  });

  it.each([
    ['centred where the window was', { w: 1320, h: 550 }, { x: 410, y: 210, w: 1100, h: 660 }, { x: 300, y: 265, w: 1320, h: 550 }],
    ['kept 24 px inside the work area', { w: 1320, h: 550 }, { x: 900, y: -100, w: 1100, h: 660 }, { x: 576, y: 24, w: 1320, h: 550 }],
    ['centred in the work area when it does not fit', { w: 1900, h: 550 }, { x: 0, y: 210, w: 1100, h: 660 }, { x: 10, y: 265, w: 1900, h: 550 }],
  ] as const)('placed %s', (_what, size, current, rect) => {
    expect(place_box(size, current, work, 24)).toEqual(rect);
  });
});

describe('the video shape', () => {
  const base: ShapeInputs = { videoCrop: '', videoW: 1920, videoH: 1080, rotate: 0, sourceTransfer: 'bt.709', dw: 1920, dh: 1080 };
  it.each([
    ['the decoded display size', {}, { w: 1920, h: 1080 }],
    ['turned a quarter', { rotate: 90 }, { w: 1080, h: 1920 }],
    ['anamorphic', { dw: 1024, dh: 576, videoW: 720, videoH: 576 }, { w: 1024, h: 576 }],
    ['cropped inside the frame', { videoCrop: '1920x800+0+140' }, { w: 1920, h: 800 }],
    ['a crop outside the frame is ignored', { videoCrop: '1920x800+0+400' }, { w: 1920, h: 1080 }],
    ['an unreadable crop uses the video size', { videoCrop: 'auto', dw: 0, dh: 0 }, { w: 1920, h: 1080 }],
    ['an unreadable crop before the transfer is known', { videoCrop: 'auto', sourceTransfer: null }, null],
    ['nothing decoded yet', { dw: 0 }, null],
  ] as const)('%s', (_what, change, shape) => {
    expect(video_shape({ ...base, ...change })).toEqual(shape);
  });
});

describe('the mini player', () => {
  it('is 420 wide at the video aspect', () => {
    expect(mini_size(1, 1920, 800)).toEqual({ w: 420, h: 175 });
    expect(mini_size(2, 0, 0)).toEqual({ w: 840, h: 473 });
  });

  it.each([
    ['40 px from the right edge snaps to 24 px', { x: 1920 - 420 - 40, y: 500 }, { x: 1920 - 420 - 24, y: 500 }],
    ['near the top-left corner', { x: 70, y: 10 }, { x: 24, y: 24 }],
    ['far from every edge stays', { x: 600, y: 400 }, { x: 600, y: 400 }],
    ['off the area is brought back', { x: -200, y: 2000 }, { x: 0, y: 1080 - 236 }],
    ['at twice the scale the distances double', { x: 120, y: 400, s: 2 }, { x: 48, y: 400 }],
  ] as const)('%s', (_what, at, to) => {
    const s = 's' in at ? at.s : 1;
    expect(snap_position(at, { w: 420, h: 236 }, work, s)).toEqual(to);
  });

  it('glides with an ease-out curve', () => {
    expect(ease_out_cubic(0)).toBe(0);
    expect(ease_out_cubic(0.5)).toBe(0.875);
    expect(ease_out_cubic(1)).toBe(1);
  });
});

describe('window preferences', () => {
  it('defaults on nothing or on text that does not parse', () => {
    expect(parse_window_prefs(null)).toEqual(DEFAULTS);
    expect(parse_window_prefs('{')).toEqual(DEFAULTS);
  });
  it.each([
    ['remember needs version 2', '{"v":1,"remember":true}', { remember: false }],
    ['remember at version 2', '{"v":2,"remember":true}', { remember: true }],
    ['fit needs version 3', '{"v":2,"fitToVideo":false}', { fitToVideo: true }],
    ['video size needs the fit', '{"v":3,"fitToVideo":false,"videoSize":true}', { fitToVideo: false, videoSize: false }],
    ['a version that is not a number counts as 0', '{"v":"3","remember":true}', { remember: false }],
    ['choices only of their values', '{"autoHide":"fullscreen","hideDelay":999,"cursorHide":"always","videoClick":"x"}', { autoHide: 'fullscreen', hideDelay: 1200, cursorHide: 'always', videoClick: 'both' }],
    ['geometry', '{"geometry":{"x":1,"y":2,"w":300,"h":200}}', { geometry: { x: 1, y: 2, w: 300, h: 200 } }],
    ['broken geometry', '{"geometry":{"x":1}}', { geometry: null }],
  ] as const)('%s', (_what, raw, part) => {
    expect(parse_window_prefs(raw)).toEqual({ ...DEFAULTS, ...part });
  });
  it('derives the fit mode', () => {
    expect(fit_mode(DEFAULTS)).toBe('shape');
    expect(fit_mode({ ...DEFAULTS, videoSize: true })).toBe('size');
    expect(fit_mode({ ...DEFAULTS, fitToVideo: false })).toBe('free');
  });
});

describe('the cursor', () => {
  const s = { pointerIdle: true, idle: true, tuning: false, unsteady: false, inTitlebar: false };
  it.each([
    ['with the controls', 'controls', s, true],
    ['not while tuning', 'controls', { ...s, tuning: true }, false],
    ['not while unsteady', 'controls', { ...s, unsteady: true }, false],
    ['always once the pointer rests', 'always', { ...s, idle: false }, true],
    ['always, but the pointer moves', 'always', { ...s, pointerIdle: false }, false],
    ['never', 'never', s, false],
  ] as const)('%s', (_what, mode, state, hidden) => expect(cursor_hidden(mode, state)).toBe(hidden));
});

import { tip_place } from './tooltips';

describe('tooltip placement', () => {
  const view = { w: 1000, h: 600 };
  it.each([
    ['above, 7 px over the element, centred', { left: 400, top: 500, right: 440, bottom: 540 }, false, { x: 370, y: 463 }],
    ['below when there is no room above', { left: 400, top: 10, right: 440, bottom: 50 }, false, { x: 370, y: 57 }],
    ['below when asked', { left: 400, top: 500, right: 440, bottom: 540 }, true, { x: 370, y: 547 }],
    ['kept 8 px inside the window', { left: 980, top: 500, right: 1000, bottom: 540 }, false, { x: 892, y: 463 }],
  ] as const)('%s', (_what, box, below, at) => {
    expect(tip_place(box, 100, 30, view, below)).toEqual(at);
  });
});

import { chrome } from '../page_state/links';
import { visibility_start, idleNow } from './visibility';

describe('a live resize', () => {
  it('makes the chrome idle until it ends', () => {
    const stop = visibility_start();
    const deliver = (window as unknown as { __hv_event: (e: string, p: string) => void }).__hv_event;
    deliver('halvane://window-resizing', 'true');
    expect(chrome.resizing.value).toBe(true);
    expect(idleNow.value).toBe(true);
    deliver('halvane://window-resizing', 'false');
    expect(chrome.resizing.value).toBe(false);
    stop();
  });
});
