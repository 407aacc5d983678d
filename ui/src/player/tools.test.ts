import { beforeEach, describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { flush, mpv_calls, scripted_native } from '../page_state/test_native';
import { lyric_text, year_of } from './audio_view';
import { crop_object_position, ratio_rect } from './crop';
import { screenshot_name } from './frame';
import { bitrate_text, fps_text, note_tick_lateness, size_text, stall_text, StallWatchStore } from './info';
import { PlayerStore } from './store';
import { clear_toast, toastState } from './toast';
import { is_local_file, trash_playing_file } from './trash';
import { shader_mode } from './upscale';

beforeEach(() => set_language('en'));

describe('crop rectangles', () => {
  const hd = { w: 1920, h: 1080, par: 1 };
  it.each([
    ['2.39 on 16:9', 2.39, 0, 0, { x: 0, y: 138, w: 1920, h: 804 }],
    ['4:3 on 16:9', 4 / 3, 0, 0, { x: 240, y: 0, w: 1440, h: 1080 }],
    ['16:9 asked of 16:9', 16 / 9, 0, 0, null],
  ])('%s', (_n, ratio, aspect, rotate, rect) => expect(ratio_rect(hd, ratio, aspect, rotate)).toEqual(rect));

  it('a 2.39 picture asked for 2.39 is left alone', () =>
    expect(ratio_rect({ w: 1920, h: 804, par: 1 }, 2.39, 0, 0)).toBeNull());

  it('previews show the cropped part', () => {
    expect(crop_object_position({ x: 0, y: 138, w: 1920, h: 804 }, { w: 1920, h: 1080 })).toBe('50% 50.00%');
    expect(crop_object_position(null, null)).toBe('50% 50%');
  });
});

describe('screenshot names', () => {
  it.each([
    ['/v/a:b?.mkv', 3723.5, 'a_b__01-02-03.500.png'],
    ['/v/', 1, 'frame_00-00-01.000.png'],
    [`/v/${'x'.repeat(100)}.mp4`, 0, `${'x'.repeat(80)}_00-00-00.000.png`],
  ])('%s', (path, pos, name) => expect(screenshot_name(path, pos)).toBe(name));
});

describe('media information forms', () => {
  it('sizes, rates and frame rates', () => {
    expect(size_text(1.5 * 1024 ** 3)).toBe('1.50 GB');
    expect(size_text(900 * 1024 ** 2)).toBe('900 MB');
    expect(bitrate_text(2_500_000)).toBe('2.5 Mbps');
    expect(bitrate_text(192_000)).toBe('192 kbps');
    expect(fps_text(23.976023976)).toBe('23.976 fps');
    expect(fps_text(25)).toBe('25 fps');
  });

  it('a freeze of the page shows as a stall', () => {
    StallWatchStore.last.value = null;
    StallWatchStore.worst.value = 0;
    expect(stall_text(Date.now())).toBe('none seen');
    note_tick_lateness(100, true);
    note_tick_lateness(300, false);
    expect(StallWatchStore.last.value).toBeNull();
    const now = Date.now();
    note_tick_lateness(150, true, now);
    expect(stall_text(now)).toBe('150 ms, 0 s ago · max 150 ms');
  });
});

describe('audio view', () => {
  it('lyrics without repeats and the year of a date', () => {
    expect(lyric_text(' la la \n\nla la\nnext ')).toBe('la la\nnext');
    expect(year_of('2019-05-01')).toBe('2019');
    expect(year_of('May')).toBeNull();
  });
});

describe('upscaling', () => {
  it('"Strong" falls back to "Video" above 720p', () => {
    expect(shader_mode('strong', 1280, 720)).toBe('strong');
    expect(shader_mode('strong', 1920, 1080)).toBe('video');
    expect(shader_mode('off', 640, 360)).toBeNull();
  });
});

describe('moving to the trash', () => {
  it.each([
    ['/home/u/a.mkv', true],
    ['https://example.org/a.mp4', false],
    ['smb://host/a.mkv', false],
    ['C:\\a.mkv', true],
    ['relative.mkv', false],
  ])('%s is a local file: %s', (path, local) => expect(is_local_file(path)).toBe(local));

  it('a link only gets the message', async () => {
    const calls = scripted_native({});
    PlayerStore.filename.value = 'v';
    PlayerStore.filePath.value = 'https://example.org/v';
    await trash_playing_file();
    expect(toastState.value.toast?.text).toBe('Only a file on disk can be moved to the trash');
    expect(calls.filter((c) => c.cmd === 'trash_file')).toEqual([]);
  });

  it('the playing file is let go, moved once, and named in the message', async () => {
    clear_toast();
    const calls = scripted_native({ trash_file: null });
    PlayerStore.filename.value = 'a.mkv';
    PlayerStore.filePath.value = '/v/a.mkv';
    const first = trash_playing_file();
    const second = trash_playing_file();
    await flush();
    PlayerStore.filePath.value = '/v/b.mkv';
    await Promise.all([first, second]);
    expect(mpv_calls(calls)).toContainEqual(['playlist-remove', 'current']);
    expect(calls.filter((c) => c.cmd === 'trash_file').map((c) => c.args)).toEqual([{ path: '/v/a.mkv' }]);
    expect(toastState.value.toast).toMatchObject({ text: 'Moved to trash', sub: 'a.mkv' });
  });

  it('a file that stays locked is tried five times and the failure names it', async () => {
    const calls = scripted_native({ trash_file: new Error('busy') });
    PlayerStore.filename.value = 'c.mkv';
    PlayerStore.filePath.value = '/v/c.mkv';
    const run = trash_playing_file();
    await flush();
    PlayerStore.filePath.value = '/v/d.mkv';
    await run;
    expect(calls.filter((c) => c.cmd === 'trash_file')).toHaveLength(5);
    expect(toastState.value.toast).toMatchObject({ text: 'Could not move the file to the trash', sub: 'c.mkv' });
  });
});
