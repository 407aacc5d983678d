import { beforeEach, describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { flush, mpv_calls, scripted_native } from '../page_state/test_native';
import { lyric_text, year_of } from '../audio_view/audio_view';
import { choose_crop, crop_object_position, ratio_rect, sample_positions } from '../crop/crop';
import { bufferedBands } from '../seekbar/deps';
import { screenshot_name } from '../frames/frame';
import { bitrate_text, fps_text, info_sections, note_tick_lateness, size_text, stall_text, StallWatchStore, type MediaInfo } from '../media_info/info';
import { PlayerStore } from '../player/store';
import { clear_toast, toastState } from '../player/toast';
import { is_local_file, trash_playing_file } from '../trash/trash';
import { prepare_watch, shader_mode, type PrepareTick } from '../upscale/upscale';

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

describe('auto crop on a torrent still downloading', () => {
  it.each<[string, [number, number][], number, number[] | 'early']>([
    ['nothing downloaded', [], 100, 'early'],
    ['no duration', [[0, 1]], 0, 'early'],
    ['two points inside the band', [[0.5, 0.5 + (2 * 0.96) / 199 + 0.009]], 100, 'early'],
    // Whole file: eight points evenly over the 200.
    ['all of it', [[0, 1]], 100, [0, 28, 57, 85, 114, 142, 171, 199].map((i) => (0.02 + (0.96 * i) / 199) * 100)],
  ])('%s', (_n, bands, duration, want) => {
    const got = sample_positions(bands, duration);
    if (want === 'early') expect(got).toBe('early');
    else {
      expect(got).toHaveLength(want.length);
      (got as number[]).forEach((v, i) => expect(v).toBeCloseTo(want[i]!, 6));
    }
  });

  it('the first half on disk: positions from that half only', () => {
    const got = sample_positions([[0, 0.5]], 60) as number[];
    expect(got).toHaveLength(8);
    expect(Math.max(...got)).toBeLessThan(0.5 * 60);
    expect(got[0]).toBeCloseTo(0.02 * 60, 6);
  });

  const url = `http://127.0.0.1:4000/t/${'a'.repeat(40)}/1/E01.mkv`;
  const frame = (a: { name?: unknown }) => ({ 'video-params/w': 320, 'video-params/h': 240, 'video-params/par': 1 })[String(a.name)] ?? null;

  it('reads the downloaded parts of the local file and crops', async () => {
    const calls = scripted_native({
      'plugin:libmpv|get_property': frame,
      torrent_local_path: { path: '/cache/t/E01.mkv', complete: false },
      crop_detect: { x: 0, y: 30, w: 320, h: 180 },
    });
    PlayerStore.filename.value = 'E01.mkv';
    PlayerStore.filePath.value = url;
    PlayerStore.duration.value = 60;
    bufferedBands.value = [[0, 0.4]];
    await choose_crop('auto');
    await flush();
    const detect = calls.filter((c) => c.cmd === 'crop_detect');
    expect(detect).toHaveLength(1);
    expect(detect[0]!.args.path).toBe('/cache/t/E01.mkv');
    expect((detect[0]!.args.positions as number[]).every((p) => p > 0 && p < 0.4 * 60)).toBe(true);
    expect(mpv_calls(calls)).toContainEqual(['set', 'video-crop', '320x180+0+30']);
    expect(toastState.value.toast?.sub).toBe('Auto');
  });

  it('too little on disk says so and reads nothing', async () => {
    const calls = scripted_native({
      'plugin:libmpv|get_property': frame,
      torrent_local_path: { path: '/cache/t/E01.mkv', complete: false },
    });
    PlayerStore.filename.value = 'E01.mkv';
    PlayerStore.filePath.value = url;
    PlayerStore.duration.value = 60;
    bufferedBands.value = [[0, 0.01]];
    await choose_crop('auto');
    expect(calls.filter((c) => c.cmd === 'crop_detect')).toEqual([]);
    expect(toastState.value.toast?.sub).toBe('Too little is downloaded yet, try again shortly');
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

  it('a torrent file adds its peers, speed and what is downloaded, in the current language', () => {
    const none = { codec: null, width: null, height: null, fps: null, bitrate: null, pixelFormat: null, primaries: null, gamma: null, matrix: null, maxLuma: null, hwdec: null };
    const info: MediaInfo = {
      container: 'matroska', size: null, duration: null, video: none,
      audio: { codec: null, lang: null, channels: null, sampleRate: null, bitrate: null },
      playback: { avsync: null, fpsActual: null, cacheAhead: null },
    };
    const st = { info, readAt: Date.now(), maxDesync: 0 };
    const torrent = { peers: 4, down_bps: 2 * 1024 * 1024, file_done: 300 * 1024 ** 2, file_size: 900 * 1024 ** 2 };
    expect(info_sections(st, torrent).at(-1)).toEqual({
      title: 'Torrent',
      rows: [['Peers', '4'], ['Speed', '2.0 MB/s'], ['Downloaded', '300 MB / 900 MB']],
    });
    expect(info_sections(st, null).some((s) => s.title === 'Torrent')).toBe(false);
    set_language('ru');
    expect(info_sections(st, { ...torrent, file_size: 0 }).at(-1)!.rows.map(([l]) => l)).toEqual(['Пиры', 'Скорость']);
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

describe('preparing upscaling', () => {
  // Ticks every 250 ms from t = 0; `pos(t)` is the position at that time.
  function run(ms: number, at: (now: number) => Partial<PrepareTick> & { timePos: number }) {
    const watch = prepare_watch();
    const out: { now: number; since: number; proven: boolean }[] = [];
    for (let now = 0; now <= ms; now += 250) {
      const r = watch({ now, engaged: true, playing: true, paused: false, readMs: 5, ...at(now) });
      out.push({ now, ...r });
      if (r.proven) break;
    }
    return out;
  }

  it('a picture that moves from the start proves the shader after a second, with no box', () => {
    const out = run(5000, (now) => ({ timePos: now / 1000 }));
    expect(out.every((o) => o.since === 0)).toBe(true);
    expect(out.at(-1)).toMatchObject({ proven: true, now: 1000 });
  });

  it('a picture that stands still while playing shows the box from its last move until it flows again', () => {
    // Moves until 500 ms, stands still while the shader compiles, moves again from 3 s.
    const pos = (now: number) => (now <= 500 ? now / 1000 : now < 3000 ? 0.5 : now / 1000);
    const out = run(6000, (now) => ({ timePos: pos(now) }));
    expect(out.find((o) => o.now === 1000)!.since).toBe(0);
    expect(out.find((o) => o.now === 1250)!.since).toBe(500);
    expect(out.find((o) => o.now === 2750)!.since).toBe(500);
    const cleared = out.find((o) => o.now > 3000 && o.since === 0)!;
    expect(cleared.now).toBe(3500);
    expect(out.at(-1)!.proven).toBe(true);
    expect(out.at(-1)!.now).toBeGreaterThanOrEqual(cleared.now);
  });

  it('a slow answer from mpv shows the box at once; paused, it proves without moving; not engaged, nothing', () => {
    const slow = run(250, (now) => ({ timePos: 0, readMs: now === 250 ? 900 : 5 }));
    expect(slow.at(-1)).toMatchObject({ since: 250, proven: false });
    const paused = run(3000, () => ({ timePos: 7, playing: false, paused: true }));
    expect(paused.every((o) => o.since === 0)).toBe(true);
    expect(paused.at(-1)).toMatchObject({ proven: true, now: 1000 });
    const idle = run(3000, () => ({ timePos: 7, engaged: false }));
    expect(idle.every((o) => o.since === 0 && !o.proven)).toBe(true);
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
