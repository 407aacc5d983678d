import { beforeEach, describe, expect, it } from 'vitest';
import { ACTIONS } from './actions';
import {
  action_for_combo, bind_key, build_map, combo_class, combo_label, combo_of, KeyBindingStore, keys_for_action,
  pair_label, parse_overrides, reset_action, reset_all_keys, unbind_key,
} from './bindings';
import { parse_seek_prefs, snap_sensitivity } from './seek_prefs';
import { effective, SpeedWheel, WheelClassifier, zoom_delta, type WheelEvent } from './wheel';
import { base_size, clamp_pan, pan_step, zoom_percent, zoom_step, type View } from './zoom';
import { ACTION_OPS, in_overlay } from '../page/input_handlers';

describe('the action table', () => {
  it('has 62 actions in the fixed order, each with an operation', () => {
    expect(ACTIONS).toHaveLength(62);
    expect(ACTIONS[0]!.id).toBe('pause');
    expect(ACTIONS.at(-1)!.id).toBe('trash_file');
    expect(new Set(ACTIONS.map((a) => a.id)).size).toBe(62);
    const missing = ACTIONS.map((a) => a.id).filter((id) => !(id in ACTION_OPS));
    // Every action does something.
    expect(missing).toEqual([]);
  });

  it.each([
    // id, keys, no repeat, quiet, capability, room
    ['pause', ['Space', 'KeyK'], true, false, 'local', 'shared'],
    ['speed_down', ['BracketLeft'], false, false, 'speed', 'shared'],
    ['loop', ['shift+KeyL'], true, true, 'loop', 'personal'],
    ['ab_loop', ['KeyA'], true, false, 'loop', 'solo'],
    ['seek_back', ['ArrowLeft'], false, true, 'local', 'shared'],
    ['chapter_next', ['ctrl+ArrowRight'], true, true, 'local', 'shared'],
    ['volume_up', ['ArrowUp'], false, true, 'local', 'personal'],
    ['subs_prev', [], false, true, 'local', 'personal'],
    ['fullscreen', ['KeyF'], true, false, 'local', 'personal'],
    ['mini', ['KeyP'], true, false, 'mini', 'personal'],
    ['reset_zoom', ['ctrl+Digit0'], false, true, 'zoom', 'personal'],
    ['open_link', ['ctrl+KeyL'], false, true, 'local', 'personal'],
    ['copy_frame', ['ctrl+KeyC'], true, false, 'screenshot', 'personal'],
    ['trash_file', [], true, false, 'trash', 'solo'],
  ] as const)('%s', (id, keys, noRepeat, quiet, cap, room) => {
    const a = ACTIONS.find((x) => x.id === id)!;
    expect([a.keys, a.noRepeat, a.quiet, a.cap, a.room]).toEqual([keys, noRepeat, quiet, cap, room]);
  });
});

describe('key bindings', () => {
  beforeEach(() => {
    localStorage.clear();
    reset_all_keys();
  });

  it.each([
    [{ code: 'KeyA', ctrlKey: false, altKey: false, shiftKey: false, metaKey: false }, 'KeyA'],
    [{ code: 'KeyA', ctrlKey: true, altKey: true, shiftKey: true, metaKey: true }, 'ctrl+alt+shift+meta+KeyA'],
    [{ code: 'ArrowLeft', ctrlKey: false, altKey: false, shiftKey: true, metaKey: false }, 'shift+ArrowLeft'],
  ])('combo of %o is %s', (e, combo) => expect(combo_of(e)).toBe(combo));

  it('binding KeyA to mute takes it from ab_loop and says so', () => {
    expect(bind_key('mute', 'KeyA')).toBe('ab_loop');
    expect(action_for_combo('KeyA')).toBe('mute');
    expect(keys_for_action('ab_loop')).toEqual([]);
    expect(keys_for_action('mute')).toEqual(['KeyM', 'KeyA']);
    expect(JSON.parse(localStorage.getItem('halvane.keys')!)).toEqual({ ab_loop: [], mute: ['KeyM', 'KeyA'] });
    expect(bind_key('mute', 'KeyA')).toBeNull();
  });

  it('a combo in two overrides goes to the action that comes first in the table', () => {
    const map = build_map({ mute: ['KeyX'], pause: ['KeyX'] });
    expect(map.get('KeyX')).toBe('pause');
  });

  it('reads only known actions and lists of non-empty texts', () => {
    expect(parse_overrides('{"pause":["KeyX","","KeyX",3],"nope":["KeyY"],"mute":"KeyM"}')).toEqual({ pause: ['KeyX'] });
    expect(parse_overrides('not json')).toEqual({});
    expect(parse_overrides('[1]')).toEqual({});
  });

  it('unbinds and resets', () => {
    unbind_key('pause', 'Space');
    expect(action_for_combo('Space')).toBeNull();
    expect(action_for_combo('KeyK')).toBe('pause');
    reset_action('pause');
    expect(action_for_combo('Space')).toBe('pause');
    expect(KeyBindingStore.overrides.value).toEqual({});
  });

  it.each([
    ['Digit5', 'digits'],
    ['ctrl+Digit5', null],
    ['Escape', 'contextual'],
    ['NumpadEnter', 'contextual'],
    ['shift+Tab', 'contextual'],
    ['shift+Escape', null],
    ['KeyA', null],
  ])('combo class of %s', (combo, cls) => expect(combo_class(combo)).toBe(cls));

  it.each([
    ['Space', 'Space'],
    ['ctrl+alt+shift+meta+KeyA', 'Ctrl+Alt+Shift+Super+A'],
    ['shift+Digit1', 'Shift+1'],
    ['ArrowLeft', '←'],
    ['Comma', ','],
    ['IntlRo', '\\'],
    ['NumpadSubtract', 'Num −'],
    ['Numpad7', 'Num 7'],
    ['PageDown', 'PgDn'],
    ['Escape', 'Esc'],
    ['F5', 'F5'],
  ])('label of %s is %s', (combo, label) => expect(combo_label(combo)).toBe(label));

  it('pairs share the modifiers once', () => {
    expect(pair_label('ctrl+ArrowLeft', 'ctrl+ArrowRight')).toBe('Ctrl+← / →');
    expect(pair_label('KeyZ', 'shift+KeyZ')).toBe('Z / Shift+Z');
  });
});

describe('seek preferences', () => {
  it('reads with rounding, clamping and snapped sensitivities', () => {
    expect(parse_seek_prefs('{"short":2.6,"long":9999,"wheel":"seek","wheelStep":"x","speedMod":"off","wheelPrefs":{"reverseX":true,"sensX":33,"sensY":"a"}}')).toEqual({
      short: 3,
      long: 600,
      wheel: 'seek',
      wheelStep: 5,
      speedMod: 'off',
      wheelPrefs: { reverseX: true, reverseY: false, sensX: 30, sensY: 100 },
    });
    expect(snap_sensitivity(7.5)).toBe(5);
    expect(snap_sensitivity(1000)).toBe(400);
  });
});

describe('the wheel classifier', () => {
  const prefs = { reverseX: false, reverseY: false, sensX: 100, sensY: 100 };
  const ev = (dx: number, dy: number, extra: Partial<WheelEvent> = {}): WheelEvent => ({ dx, dy, mode: 0, shift: false, ...extra });

  it.each([
    // what, events, mode, wheel step, results
    ['a horizontal swipe of 100 px scrubs 5 s', [ev(100, 0)], 'volume', 5, [{ seek: 5 }]],
    ['a swipe the other way scrubs back', [ev(-60, 0)], 'seek', 5, [{ seek: -3 }]],
    ['a notch up seeks forward by the wheel step', [ev(0, -100)], 'seek', 10, [{ seek: 10 }]],
    ['a notch down in volume mode is quieter by 5', [ev(0, 100)], 'volume', 5, [{ volume: -5 }]],
    ['a notch up in volume mode is louder by 5', [ev(0, -100)], 'volume', 5, [{ volume: 5 }]],
    ['a line notch counts 16', [ev(0, -3, { mode: 1 })], 'seek', 5, [{ seek: 2 }]],
    ['shift does the other of volume and seek', [ev(0, -100, { shift: true })], 'volume', 5, [{ seek: -5 }]],
    ['shift in seek mode is the volume', [ev(0, -100, { shift: true })], 'seek', 5, [{ volume: 5 }]],
    ['a tiny first event picks no channel', [ev(1, 1)], 'seek', 5, [null]],
    ['small pieces add up', [ev(12, 0), ev(12, 0)], 'seek', 5, [null, { seek: 1 }]],
  ] as const)('%s', (_what, events, mode, step, results) => {
    const c = new WheelClassifier();
    const got = events.map((e) => c.feed(e, mode, effective(prefs), step, true));
    expect(got).toEqual(results);
  });

  it('seeking needs a file with a duration; the volume does not', () => {
    const c = new WheelClassifier();
    expect(c.feed(ev(100, 0), 'seek', effective(prefs), 5, false)).toBeNull();
    const v = new WheelClassifier();
    expect(v.feed(ev(0, -100), 'volume', effective(prefs), 5, false)).toEqual({ volume: 5 });
  });

  it('reverse and sensitivity shape the scrub', () => {
    const c = new WheelClassifier();
    expect(c.feed(ev(100, 0), 'seek', effective({ ...prefs, reverseX: true, sensX: 50 }), 5, true)).toEqual({ seek: -2 });
  });

  it('a change of shift forgets the channel', () => {
    const c = new WheelClassifier();
    c.feed(ev(30, 0), 'seek', effective(prefs), 5, true);
    expect(c.channel).toBe('scrub');
    c.feed(ev(0, -50, { shift: true }), 'seek', effective(prefs), 5, true);
    expect(c.channel).toBe('volume');
  });

  it('speed steps every 100', () => {
    const s = new SpeedWheel();
    expect(s.feed(ev(0, -100), effective(prefs))).toBe(1);
    expect(s.feed(ev(0, 150), effective(prefs))).toBe(-1);
    expect(s.feed(ev(0, 60), effective(prefs))).toBe(-1);
  });

  it.each([
    [0, 0, 0],
    [NaN, 0, 0],
    [-3, 1, 0.1],
    [100, 0, -0.1],
    [-40, 0, 0.1],
    [-10, 0, Math.log2(1.1)],
  ])('zoom delta of %d (mode %d) is %d', (delta, mode, dz) => expect(zoom_delta(delta, mode)).toBeCloseTo(dz, 9));
});

describe('zoom and pan', () => {
  const view: View = { vw: 1600, vh: 900, videoW: 1920, videoH: 1080 };
  it('fits the video into the viewport', () => {
    expect(base_size(view)).toEqual({ w: 1600, h: 900 });
    expect(base_size({ ...view, videoW: 0 })).toBeNull();
  });
  it('zooms about the pointer and clamps', () => {
    // At the centre nothing pans.
    expect(zoom_step({ z: 0, x: 0, y: 0 }, view, 800, 450, 1)).toEqual({ z: 1, x: 0, y: 0 });
    // At the right edge the pan moves left by (800 / 1600) × (1 − 1/2) = 0.25.
    expect(zoom_step({ z: 0, x: 0, y: 0 }, view, 1600, 450, 1)).toEqual({ z: 1, x: -0.25, y: 0 });
    // Never past ×8 or below ×1.
    expect(zoom_step({ z: 3, x: 0, y: 0 }, view, 800, 450, 0.1)).toBeNull();
    expect(zoom_step({ z: 0, x: 0, y: 0 }, view, 800, 450, -0.1)).toBeNull();
    expect(zoom_step({ z: 2.95, x: 0, y: 0 }, view, 800, 450, 0.1)!.z).toBe(3);
    expect(zoom_percent(3)).toBe(800);
    expect(zoom_percent(0.5)).toBe(141);
  });
  it('keeps the pan inside the zoomed picture; at ×1 it is 0', () => {
    // ×2: 3200 wide, limit (3200 − 1600) / 6400 = 0.25
    expect(clamp_pan({ z: 1, x: 0.9, y: -0.9 }, view)).toEqual({ z: 1, x: 0.25, y: -0.25 });
    expect(clamp_pan({ z: 0, x: 0.3, y: 0.3 }, view)).toEqual({ z: 0, x: 0, y: 0 });
    // A narrow video zoomed ×2 is not wider than the viewport: x stays 0.
    expect(clamp_pan({ z: 1, x: 0.2, y: 0.2 }, { vw: 1600, vh: 900, videoW: 400, videoH: 900 })).toEqual({ z: 1, x: 0, y: 0.2 });
  });
  it('pans by the pointer movement over the zoomed size', () => {
    expect(pan_step({ z: 1, x: 0, y: 0 }, view, 320, -180)).toEqual({ z: 1, x: 0.1, y: -0.1 });
  });
});

describe('the wheel over overlays', () => {
  it('a dialog backdrop takes the wheel; the player before its first frame does not', () => {
    document.body.innerHTML =
      '<main class="player backdrop"><div id="bar"></div><div class="backdrop"><div id="dlg"></div></div></main>';
    expect(in_overlay(document.getElementById('bar'))).toBe(false);
    expect(in_overlay(document.getElementById('dlg'))).toBe(true);
    expect(in_overlay(null)).toBe(false);
  });
});
