import { reset_player_store, PlayerStore } from '../player/store';
import { apply_property } from '../player/properties';
import { toastState } from '../player/toast';
import { flush, mpv_calls, scripted_native } from '../page_state/test_native';
import { memory } from './links';
import { restore_delays, set_sub_speed, step_delay, reset_delay } from './delays';
import { rate_factor, sub_speed_text, round_delay, signed_seconds } from './delay_math';
import {
  audio_output_start,
  AudioOutputStore,
  audioState,
  mpv_device,
  reset_audio_outputs,
  set_device_offset,
  step_device_offset,
} from './outputs';
import { clamp_place, drag_place, lift_ceiling, main_drag_pos, parse_main_box, parse_second_box, place_message, valid_place } from './second_sub';
import { wire_test_ports } from '../page/test_ports';

// Stand-ins for the page around the module.
wire_test_ports();

const originalMemory = { ...memory };
const emit = (event: string, payload: unknown) =>
  (window as unknown as { __hv_event: (e: string, p: string) => void }).__hv_event(event, JSON.stringify(payload));

beforeEach(() => {
  localStorage.clear();
  reset_player_store();
  reset_audio_outputs();
});
afterEach(() => {
  Object.assign(memory, originalMemory);
  vi.useRealTimers();
});

describe('audio outputs and their offsets', () => {
  it('a headset offset joins the file delay; switching to speakers takes it out again', async () => {
    localStorage.setItem('halvane.audioOffsets', JSON.stringify({ headset: { name: 'Headset', offset: 0.2 } }));
    memory.storedDelays = () => ({ sub: 0, audio: -0.1, sub2: 0, subSpeed: 1 });
    const calls = scripted_native({ 'plugin:libmpv|get_property': new Error('unavailable'), audio_output_default: null });
    const stop = audio_output_start();
    emit('halvane://audio-output', { id: 'headset', name: 'Headset' });
    await flush(20);
    expect([AudioOutputStore.id.value, AudioOutputStore.offset.value]).toEqual(['headset', 0.2]);
    apply_property('filename', 'a.mkv');
    apply_property('path', '/v/a.mkv');
    await restore_delays();
    expect(mpv_calls(calls)).toContainEqual(['set', 'audio-delay', '0.1']);
    expect(audioState.userDelay.value).toBe(-0.1);
    calls.length = 0;
    emit('halvane://audio-output', { id: 'speakers', name: 'Speakers' });
    await flush(20);
    expect(mpv_calls(calls)).toEqual([['add', 'audio-delay', -0.2]]);
    expect(audioState.applied.value).toBe(0);
    stop();
  });

  it('mpv told to use a device wins over the system default', async () => {
    scripted_native({
      'plugin:libmpv|get_property': (a: { name: string }) =>
        ({
          'audio-device': 'pulse/bt_headphones',
          'audio-device-list/count': 2,
          'audio-device-list/0/name': 'auto',
          'audio-device-list/0/description': 'Autoselect',
          'audio-device-list/1/name': 'pulse/bt_headphones',
          'audio-device-list/1/description': '  BT Phones ',
        })[a.name],
      audio_output_default: { id: 'speakers', name: 'Speakers' },
    });
    audio_output_start();
    await flush(40);
    expect([AudioOutputStore.id.value, AudioOutputStore.name.value]).toEqual(['bt_headphones', 'BT Phones']);
  });

  it.each([
    ['auto', [], null],
    ['pulse/x', [{ name: 'pulse/x', description: '' }], { id: 'x', name: 'x' }],
    ['alsa/hw:0,0', [], { id: 'hw:0,0', name: 'hw:0,0' }],
  ])('mpv device %s', (setting, list, expected) => {
    expect(mpv_device(setting, list)).toEqual(expected);
  });

  it('an offset step stops at 2 s and an offset of 0 is no entry', () => {
    scripted_native();
    AudioOutputStore.id.value = 'headset';
    AudioOutputStore.name.value = 'Headset';
    set_device_offset(1.98);
    step_device_offset(0.05);
    expect(AudioOutputStore.offset.value).toBe(2);
    expect(toastState.value.toast?.text).toBe('Audio offset for Headset: +2.00 s');
    expect(JSON.parse(localStorage.getItem('halvane.audioOffsets')!)).toEqual({ headset: { name: 'Headset', offset: 2 } });
    set_device_offset(0.004);
    expect(localStorage.getItem('halvane.audioOffsets')).toBe(null);
  });
});

describe('delays', () => {
  it('a subtitle delay step shows the sum and stores the read-back value 400 ms after the last step', async () => {
    vi.useFakeTimers();
    const stored: unknown[] = [];
    memory.rememberDelay = (...a) => void stored.push(a);
    const calls = scripted_native({ 'plugin:libmpv|get_property': 0.2 });
    apply_property('filename', 'a.mkv');
    apply_property('path', '/v/a.mkv');
    apply_property('sub-delay', 0.1);
    step_delay('sub', 0.1);
    expect(toastState.value.toast?.text).toBe('Subtitle delay: +0.20 s');
    expect(mpv_calls(calls)).toEqual([['add', 'sub-delay', 0.1]]);
    await vi.advanceTimersByTimeAsync(399);
    expect(stored).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(stored).toEqual([['/v/a.mkv', 'subDelay', 0.2]]);
  });

  it('an audio step counts without the device offset; reset puts back only the offset', async () => {
    scripted_native();
    const calls = scripted_native();
    apply_property('filename', 'a.mkv');
    apply_property('path', '/v/a.mkv');
    audioState.applied.value = 0.3;
    apply_property('audio-delay', 0.2);
    step_delay('audio', -0.1);
    expect(toastState.value.toast?.text).toBe('Audio delay: -0.20 s');
    expect(audioState.userDelay.value).toBe(-0.2);
    reset_delay('audio');
    await flush();
    expect(mpv_calls(calls).at(-1)).toEqual(['set', 'audio-delay', '0.3']);
    expect(audioState.userDelay.value).toBe(0);
  });

  it('subtitles made for 25 fps on a 23.976 video', () => {
    const calls = scripted_native();
    apply_property('filename', 'a.mkv');
    apply_property('path', '/v/a.mkv');
    const f = rate_factor(25, 23.976);
    expect(f).toBeCloseTo((25 * 1001) / 24000, 10);
    set_sub_speed(f, 'en');
    expect(mpv_calls(calls)).toEqual([['set', 'sub-speed', f]]);
    expect(toastState.value.toast).toMatchObject({ text: 'Frame rate', sub: '25 → 23.976 fps' });
  });

  it.each([
    [1, 'As is'],
    [24000 / 1001 / 25, '23.976 → 25 fps'],
    [1.1, 'Stretched ×1.1'],
  ])('speed %s reads %s', (factor, text) => {
    expect(sub_speed_text(factor, 'en')).toBe(text);
  });

  it.each([
    [0.004, 0, '0.00'],
    [-0.004, 0, '0.00'],
    [0.126, 0.13, '+0.13'],
    [-0.1, -0.1, '-0.10'],
  ])('delay %s rounds to %s', (v, r, text) => {
    expect(round_delay(v)).toBe(r);
    expect(signed_seconds(v)).toBe(text);
  });
});

describe('second line placement', () => {
  const box = { x0: 0.4, y0: 0.1, x1: 0.6, y1: 0.15 };
  const start = { x: 0.5, y: 0.1, edge: 'top' as const };

  it('a drag 5 px off centre snaps back to the centre', () => {
    expect(drag_place(start, box, 5, 0, 1000, 500)).toEqual({ place: { x: 0.5, y: 0.1, edge: 'top' }, snapped: true });
    expect(drag_place(start, box, 40, 0, 1000, 500).snapped).toBe(false);
  });

  it('a drag below the middle anchors it at the bottom', () => {
    const { place } = drag_place(start, box, 0, 300, 1000, 500);
    expect(place.edge).toBe('bottom');
    expect(place.y).toBeCloseTo(0.75, 6);
  });

  it('is kept clear of the title bar and the lifted control bar while they show', () => {
    const f = { chromeVisible: true, height: 500, titleBarPx: 36, liftOn: true, barPx: 96 };
    expect(clamp_place({ x: 0.5, y: 0.01, edge: 'top' }, f).y).toBeCloseTo(0.08, 6);
    expect(clamp_place({ x: 0.5, y: 0.95, edge: 'bottom' }, f).y).toBeCloseTo(0.8, 6);
    expect(clamp_place({ x: 0.5, y: 0.95, edge: 'bottom' }, { ...f, chromeVisible: false }).y).toBe(0.95);
  });

  it.each([
    [{ x: 0.5, y: 0.2, edge: 'top' }, true],
    [{ x: 1.5, y: 0.2, edge: 'top' }, false],
    [{ x: 0.5, y: '0.2', edge: 'top' }, false],
    [{ x: 0.5, y: 0.2, edge: 'left' }, false],
  ])('stored placement %j valid %s', (v, ok) => {
    expect(valid_place(v) !== null).toBe(ok);
  });

  it('boxes need all their numbers in order', () => {
    expect(parse_second_box('"0.1 0.2 0.3 0.4"')).toEqual({ x0: 0.1, y0: 0.2, x1: 0.3, y1: 0.4 });
    expect(parse_second_box('0.3 0.2 0.1 0.4')).toBe(null);
    expect(parse_main_box('0.1 0.8 0.9 0.9 95 0.9')).toMatchObject({ pos: 95, range: 0.9 });
    expect(parse_main_box('0.1 0.8 0.9 0.9 95 0')).toBe(null);
  });

  it('the script message has four decimals', () => {
    expect(place_message(true, { x: 0.5, y: 34 / 720, edge: 'top' })).toEqual(['sublines', 'place', '1', '0.5000', '0.0472', 'top']);
  });

  it('the lift ceiling clears the bar', () => {
    expect(lift_ceiling(720, 100, 34)).toBeCloseTo(((720 - 108) / (720 - 34)) * 100, 6);
    expect(lift_ceiling(0, 100, 34)).toBe(null);
    expect(main_drag_pos(95, -36, 720, 0.5)).toBe(85);
  });
});

it('the store reads a fresh player', () => {
  expect(PlayerStore.hasFile.value).toBe(false);
});
