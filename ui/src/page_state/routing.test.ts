import { links, type Links, linkTitle } from './links';
import {
  close_to_start,
  display_title,
  page_hooks,
  PageState,
  reset_page_state,
  taskbar_progress,
  window_caption,
  is_network_url,
  page_state_start,
} from './routing';
import { PlayerStore, reset_player_store } from '../player/store';
import { apply_property } from '../player/properties';
import { ui } from '../player/running';
import { flush, mpv_calls, scripted_native } from './test_native';
import { mpv_command, mpv_init } from '../player/mpv';
import { wire_test_ports } from '../page/test_ports';

// Stand-ins for the page around the module.
wire_test_ports();

const original: Links = { ...links };
let log: string[];

// Every link records its name; the few that answer keep an inert answer.
function record_links(): void {
  log = [];
  for (const key of Object.keys(original) as (keyof Links)[]) {
    const inert = original[key] as (...a: unknown[]) => unknown;
    (links as unknown as Record<string, unknown>)[key] = (...a: unknown[]) => {
      log.push(a.length ? `${key}(${a.map((x) => JSON.stringify(x)).join(',')})` : key);
      return key === 'setExternalDirs' ? undefined : inert(...a);
    };
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  reset_player_store();
  reset_page_state();
  ui.awaitingFile = false;
  linkTitle.value = null;
  record_links();
});
afterEach(() => {
  Object.assign(links, original);
  vi.useRealTimers();
});

const prop = (name: string, value: unknown) => {
  apply_property(name, value);
  page_hooks().property?.(name, value);
};

describe('file-loaded', () => {
  it('runs its steps in their fixed order, each even when one before it fails', () => {
    links.restoreCrop = () => {
      log.push('restoreCrop');
      throw new Error('boom');
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    page_hooks().fileLoaded?.();
    expect(log).toEqual([
      'curtainLiftTimer',
      'resetZoomQuietly',
      'resetVideoTransforms',
      'restoreCrop',
      'restorePicture',
      'restoreUpscale',
      'clearAbLoop',
      'restoreDelays',
      'restoreTracks',
      'onNotEnded',
      'readQueue',
      'resolveLinkTitle',
      'finishResume',
      'roomOnFileLoaded',
    ]);
  });
});

describe('property changes', () => {
  it.each([
    ['pause', true, ['frameStepPauseHook', 'notePosition(true)']],
    ['pause', false, ['frameStepPauseHook']],
    ['time-pos', 3, ['seekbarFollow', 'endCardTime']],
    ['duration', 60, ['startPreviews']],
    ['eof-reached', true, ['backwardStepping', 'notePosition(true)', 'onEnded']],
    ['eof-reached', false, ['backwardStepping', 'onNotEnded']],
    ['playlist-count', 4, ['readQueue']],
    [
      'path',
      '/v/a.mkv',
      ['curtainPathChange("/v/a.mkv")', 'frameStepForget', 'resetExactSeekSlowness', 'endCardPath', 'startPreviews'],
    ],
  ])('%s = %j reaches its parts in order', (name, value, expected) => {
    prop(name, value);
    expect(log).toEqual(expected);
  });

  it('ignores the end while stepping backwards', () => {
    links.backwardStepping = () => true;
    prop('eof-reached', true);
    expect(log).toEqual([]);
  });

  it('remembers a media title for the playing path', () => {
    prop('path', 'https://example.org/v');
    log = [];
    prop('media-title', 'A talk');
    expect(log).toEqual(['rememberTitle("https://example.org/v","A talk")']);
  });

  it.each([
    ['https://example.org/watch?v=1', '512MiB', true],
    ['http://127.0.0.1:4111/t/0123456789abcdef0123456789abcdef01234567/0/film.mkv', '50MiB', false],
    ['/v/film.mkv', '50MiB', false],
  ])('path %s sets demuxer-max-back-bytes %s', async (path, bytes, network) => {
    const calls = scripted_native();
    prop('path', path);
    await flush();
    expect(mpv_calls(calls)).toContainEqual(['set', 'demuxer-max-back-bytes', bytes]);
    expect(is_network_url(path)).toBe(network);
  });
});

describe('start screen', () => {
  it('shows 300 ms after the file closed, unless a file is awaited', () => {
    prop('filename', 'a.mkv');
    expect(PageState.showEmpty.value).toBe(false);
    prop('filename', null);
    expect(log).toEqual(expect.arrayContaining(['flushPosition', 'dropQueuePosters', 'leaveMini']));
    vi.advanceTimersByTime(299);
    expect(PageState.showEmpty.value).toBe(false);
    vi.advanceTimersByTime(1);
    expect(PageState.showEmpty.value).toBe(true);
    expect(log).toEqual(expect.arrayContaining(['curtainLiftNow', 'refreshRecent', 'refreshTorrents']));

    prop('filename', 'b.mkv');
    ui.awaitingFile = true;
    prop('filename', null);
    vi.advanceTimersByTime(1000);
    expect(PageState.showEmpty.value).toBe(false);
  });

  it('a new file within the 300 ms keeps the start screen away', () => {
    prop('filename', 'a.mkv');
    prop('filename', null);
    vi.advanceTimersByTime(100);
    prop('filename', 'b.mkv');
    vi.advanceTimersByTime(1000);
    expect(PageState.showEmpty.value).toBe(false);
  });

  it('close_to_start saves the position, shows the start screen at once and stops mpv', async () => {
    const calls = scripted_native();
    links.torrentInfoHeld = () => true;
    prop('filename', 'a.mkv');
    vi.advanceTimersByTime(500);
    expect(PageState.barTitleText.value).toBe('a');
    log = [];
    await close_to_start();
    expect(log.slice(0, 3)).toEqual(['flushPosition', 'linkDialogReset', 'releaseTorrentInfo']);
    expect(PageState.showEmpty.value).toBe(true);
    expect(PageState.barTitleText.value).toBe('');
    expect(mpv_calls(calls)).toEqual([['stop']]);
  });

  it('a failing stop is logged', async () => {
    scripted_native({ 'mpv:stop': new Error('no player') });
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    await close_to_start();
    expect(err).toHaveBeenCalledWith('stop failed:', 'no player');
  });
});

describe('title', () => {
  it('opening from the start screen sets the title without a slide', () => {
    prop('playlist-pos', 0);
    prop('filename', 'one.mkv');
    vi.advanceTimersByTime(120);
    expect([PageState.barTitleText.value, PageState.titleSlide.value]).toEqual(['one', '']);
  });

  it('a step to the next entry slides the old title out and the new one in', () => {
    prop('playlist-pos', 0);
    prop('filename', 'one.mkv');
    vi.advanceTimersByTime(120);
    prop('playlist-pos', 1);
    prop('filename', 'two.mkv');
    vi.advanceTimersByTime(120);
    expect([PageState.barTitleText.value, PageState.titleSlide.value]).toEqual(['one', 'out-next']);
    vi.advanceTimersByTime(260);
    expect([PageState.barTitleText.value, PageState.titleSlide.value]).toEqual(['two', 'prep-next']);
    vi.advanceTimersByTime(100);
    expect(PageState.titleSlide.value).toBe('');
    prop('playlist-pos', 0);
    prop('filename', 'one.mkv');
    vi.advanceTimersByTime(120);
    expect(PageState.titleSlide.value).toBe('out-prev');
  });

  it.each([
    [{ filename: 'x.mkv', title: 'x.mkv', link: null }, 'x.mkv'],
    [{ filename: 'x.mkv', title: 'Own Title', link: 'Link title' }, 'Own Title'],
    [{ filename: 'watch?v=1', title: 'watch?v=1', link: 'Link title' }, 'Link title'],
  ])('display title of %j is %s', ({ filename, title, link }, expected) => {
    apply_property('filename', filename);
    apply_property('media-title', title);
    linkTitle.value = link;
    expect(display_title()).toBe(expected);
  });

  it('the window caption follows 250 ms after a change', async () => {
    const calls = scripted_native();
    const stop = page_state_start();
    apply_property('filename', 'film.mkv');
    vi.advanceTimersByTime(249);
    expect(calls.filter((c) => c.cmd === 'plugin:window|set_title')).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(calls.filter((c) => c.cmd === 'plugin:window|set_title').map((c) => c.args.value)).toEqual([
      window_caption(true, 'film'),
    ]);
    expect(window_caption(true, 'film')).toBe('film — Halvane');
    expect(window_caption(false, 'film')).toBe('Halvane');
    stop();
  });
});

describe('taskbar progress', () => {
  it.each([
    [false, 10, 100, false, { status: 'none', progress: 0 }],
    [true, 10, 0, false, { status: 'none', progress: 0 }],
    [true, 33.4, 100, false, { status: 'normal', progress: 33 }],
    [true, 50, 100, true, { status: 'paused', progress: 50 }],
    [true, 130, 100, false, { status: 'normal', progress: 100 }],
    [true, -4, 100, false, { status: 'normal', progress: 0 }],
  ])('file %s at %s of %s paused %s', (hasFile, pos, dur, paused, expected) => {
    expect(taskbar_progress(hasFile, pos, dur, paused)).toEqual(expected);
  });

  it('time-pos updates it at most once a second', async () => {
    const calls = scripted_native();
    prop('filename', 'a.mkv');
    apply_property('duration', 100);
    const bars = () => calls.filter((c) => c.cmd === 'plugin:window|set_progress_bar').map((c) => c.args.value);
    vi.setSystemTime(10_000);
    prop('time-pos', 10);
    vi.setSystemTime(10_500);
    prop('time-pos', 20);
    vi.setSystemTime(11_600);
    prop('time-pos', 30);
    expect(bars().slice(-2)).toEqual([
      { status: 'normal', progress: 10 },
      { status: 'normal', progress: 30 },
    ]);
  });
});

describe('playback restart and other events', () => {
  it('marks the video ready once and re-fits a closed curtain', () => {
    links.curtainClosed = () => true;
    page_hooks().playbackRestart?.();
    expect(log).toEqual(['rerunWindowFit', 'frameStepRestartHook', 'roomOnFileEvent']);
    vi.advanceTimersByTime(200);
    expect(PageState.videoReady.value).toBe(true);
  });

  it('one opened path fills the queue from its folder, several re-read it', () => {
    page_hooks().filesOpened?.(['/v/a.mkv']);
    page_hooks().filesOpened?.(['/v/a.mkv', '/v/b.mkv']);
    page_hooks().loadFailed?.();
    page_hooks().openTorrentFile?.('/t/x.torrent');
    expect(log).toEqual(['fillQueueFromFolder("/v/a.mkv")', 'readQueue', 'linkLoadFailed', 'openTorrentSource("/t/x.torrent")']);
  });

  it('before a load: stops a cast that is not advancing, then the three preparations', async () => {
    links.castActive = () => true;
    await page_hooks().beforeLoad?.('https://example.org/v');
    expect(log).toEqual([
      'castIsAdvancing',
      'castStop("cast.stopped")',
      'noteLinkAttempt("https://example.org/v",true)',
      'prepareResume("https://example.org/v")',
      'curtainClose',
      'setExternalDirs("https://example.org/v")',
    ]);
  });
});

describe('a launch file the native side opened first', () => {
  it('is taken over without the curtain; a later change of file draws it', async () => {
    const calls = scripted_native({ 'plugin:libmpv|init': { preloaded: '/v/a.mkv' } });
    await mpv_init({ initialOptions: {}, observedProperties: {} });
    prop('path', '/v/a.mkv');
    await page_hooks().beforeLoad?.('/v/a.mkv');
    expect(log).not.toContain('curtainClose');
    expect(log).not.toContain('curtainPathChange("/v/a.mkv")');
    await mpv_command('loadfile', ['/v/a.mkv']);
    expect(mpv_calls(calls)).toContainEqual(['loadfile', '/v/a.mkv']);
    log = [];
    prop('path', '/v/b.mkv');
    await page_hooks().beforeLoad?.('/v/a.mkv');
    expect(log).toEqual(expect.arrayContaining(['curtainPathChange("/v/b.mkv")', 'curtainClose']));
  });
});

describe('store identity', () => {
  it('reads the fresh player store', () => {
    expect(PlayerStore.filename.value).toBe(null);
  });
});
