import { vi } from 'vitest';

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
const answers: Record<string, (args: Record<string, unknown>) => unknown> = {};
vi.mock('../native', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    if (a) return a(args);
    return null;
  }),
  listen: vi.fn(() => () => {}),
}));

import { folder_key, media_id } from './ids';
import { finish_position, flush_position, note_position, positionListeners, reset_position_clock, save_position, worth_resuming } from './positions';
import { HistoryStore, is_private, read_history_prefs } from './prefs';
import { clear_history, forget_item, purge_torrent, purge_under_folder, refresh_recent } from './recent';
import { remember_delay, remembered_delays, remember_adjust, remembered_adjust } from './choices';
import { add_recent_link, recent_links, remember_title, remembered_title } from './titles';
import { PlayerStore, reset_player_store } from '../player/store';
import { mpv_command, mpv_init } from '../player/mpv';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const positions = () => JSON.parse(localStorage.getItem('halvane.positions') ?? '{}') as Record<string, { pos: number; ts: number; title?: string }>;
// /v/a.mkv playing: its length and where it is.
const playing = (dur: number, pos: number) => {
  const s = PlayerStore;
  s.filename.value = 'a.mkv';
  s.filePath.value = '/v/a.mkv';
  s.duration.value = dur;
  s.timePos.value = pos;
  return s;
};
const cmds = (name: string) => calls.filter((c) => c.cmd === name).map((c) => c.args);

beforeEach(() => {
  localStorage.clear();
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
  HistoryStore.prefs.value = { enabled: true, excluded: [] };
  HistoryStore.recent.value = [];
  positionListeners.clear();
  reset_position_clock();
  reset_player_store();
});

describe('identity of items', () => {
  it.each([
    ['/films/a.mkv', '/films/a.mkv'],
    ['http://127.0.0.1:5123/t/ABCDEF0123456789ABCDEF0123456789ABCDEF01/3/a%20b.mkv', 'torrent:abcdef0123456789abcdef0123456789abcdef01/3'],
    ['https://Example.COM/watch?v=1&utm_source=x#t=10', 'https://example.com/watch?v=1'],
    ['https://example.com/watch?v=1', 'https://example.com/watch?v=1'],
    ['https://example.com/w?b=2&FBCLID=z&a=1', 'https://example.com/w?a=1&b=2'],
    ['https://example.com/w?si=abc', 'https://example.com/w'],
    ['  http://[bad  ', 'http://[bad'],
  ])('media_id(%s) = %s', (path, id) => {
    expect(media_id(path)).toBe(id);
  });

  it.each([
    ['/Films/Show/e1.mkv', '/films/show'],
    ['C:\\Films\\a.mkv', 'c:\\films'],
    ['/a.mkv', '/a.mkv'],
    ['a.mkv', 'a.mkv'],
    ['http://127.0.0.1:9/t/abcdef0123456789abcdef0123456789abcdef01/0/x.mkv', 'torrent:abcdef0123456789abcdef0123456789abcdef01/'],
    ['https://example.com/v/1', null],
  ])('folder_key(%s) = %s', (path, key) => {
    expect(folder_key(path)).toBe(key);
  });
});

describe('worth_resuming', () => {
  it.each([
    ['10-minute clip at 20 s', '/v/a.mkv', 20, 600, true],
    ['2-minute clip at 8 s', '/v/a.mkv', 8, 120, true],
    ['2-minute clip at 5 s', '/v/a.mkv', 5, 120, false],
    ['past 97 %', '/v/a.mkv', 583, 600, false],
    ['unknown length at 16 s', 'https://x.org/live', 16, 0, true],
    ['exactly at the threshold', '/v/a.mkv', 15, 3600, true],
    ['just below the threshold', '/v/a.mkv', 14.99, 3600, false],
    ['just past the threshold', '/v/a.mkv', 15.1, 3600, true],
    ['15-minute audio', '/m/a.flac', 300, 900, false],
    ['25-minute audio', '/m/a.flac', 300, 1500, true],
  ])('%s', (_name, path, pos, dur, kept) => {
    expect(worth_resuming(path, pos, dur)).toBe(kept);
  });
});

describe('positions', () => {
  it('saves, keeps the previous title, deletes what is no longer worth keeping and tells the listeners', () => {
    const gone: string[] = [];
    positionListeners.add((id) => gone.push(id));
    save_position('/v/a.mkv', 100, 600, 'A film', 1000);
    save_position('/v/a.mkv', 120, 600, null, 2000);
    expect(positions()['/v/a.mkv']).toEqual({ pos: 120, dur: 600, ts: 2000, title: 'A film', src: '/v/a.mkv' });
    save_position('/v/a.mkv', 590, 600, null, 3000);
    expect(positions()['/v/a.mkv']).toBeUndefined();
    expect(gone).toEqual(['/v/a.mkv']);
    expect(cmds('forget_poster')).toEqual([{ id: '/v/a.mkv' }]);
  });

  it('keeps 300 entries, dropping the oldest ts first', () => {
    const store: Record<string, unknown> = {};
    for (let i = 0; i < 300; i++) store[`/v/${i}.mkv`] = { pos: 100, dur: 600, ts: 10_000 + i };
    localStorage.setItem('halvane.positions', JSON.stringify(store));
    save_position('/v/new.mkv', 100, 600, null, 99_999);
    const after = positions();
    expect(Object.keys(after)).toHaveLength(300);
    expect(after['/v/0.mkv']).toBeUndefined();
    expect(after['/v/1.mkv']).toBeDefined();
    expect(cmds('forget_poster')).toEqual([{ id: '/v/0.mkv' }]);
  });

  it('saves at most every 5 s, keeps the latest pending position for the flush', () => {
    const s = playing(600, 30);
    note_position(false, 10_000);
    s.timePos.value = 33;
    note_position(false, 12_000);
    expect(positions()['/v/a.mkv']!.pos).toBe(30);
    note_position(false, 15_000);
    expect(positions()['/v/a.mkv']!.pos).toBe(33);
    s.timePos.value = 40;
    note_position(false, 16_000);
    flush_position();
    expect(positions()['/v/a.mkv']!.pos).toBe(40);
  });

  it('keeps nothing for a launch file shown before the page took it over', async () => {
    answers['plugin:libmpv|init'] = () => ({ preloaded: '/v/a.mkv' });
    await mpv_init({ initialOptions: {}, observedProperties: {} });
    save_position('/v/a.mkv', 95, 600, null, 1_000);
    const s = playing(600, 0);
    note_position(true, 10_000);
    expect(positions()['/v/a.mkv']!.pos).toBe(95);
    await mpv_command('loadfile', ['/v/a.mkv']);
    s.timePos.value = 92;
    note_position(true, 20_000);
    expect(positions()['/v/a.mkv']!.pos).toBe(92);
  });

  it('forgets a file played to its end, wherever the last tick saw it', () => {
    const s = playing(10, 8.6);
    note_position(true, 10_000);
    expect(positions()['/v/a.mkv']!.pos).toBe(8.6);
    s.eofReached.value = true;
    note_position(true, 11_000);
    expect(positions()['/v/a.mkv']).toBeUndefined();
    s.eofReached.value = false;
    s.timePos.value = 9.1;
    note_position(true, 12_000);
    expect(positions()['/v/a.mkv']!.pos).toBe(9.1);
    finish_position();
    expect(positions()['/v/a.mkv']).toBeUndefined();
  });

  it('writes nothing while history is off or under an excluded folder', () => {
    localStorage.setItem('halvane.history', JSON.stringify({ enabled: false, excluded: [] }));
    read_history_prefs();
    expect(cmds('set_private_paths')).toEqual([{ paths: [], all: true }]);
    save_position('/v/a.mkv', 100, 600, null);
    HistoryStore.prefs.value = { enabled: true, excluded: ['/private/'] };
    save_position('/Private/b.mkv', 100, 600, null);
    expect(is_private('/private/sub/c.mkv')).toBe(true);
    expect(localStorage.getItem('halvane.positions')).toBeNull();
  });
});

describe('forgetting', () => {
  function seed(): void {
    localStorage.setItem('halvane.positions', JSON.stringify({
      '/f/show/e1.mkv': { pos: 100, dur: 600, ts: 1 },
      '/f/other/x.mkv': { pos: 100, dur: 600, ts: 2 },
      'torrent:aa/1': { pos: 100, dur: 600, ts: 3 },
    }));
    localStorage.setItem('halvane.tracks', JSON.stringify({ '/f/show/e1.mkv': { audio: 'a', ts: 1 }, 'torrent:aa/1': { sub: 's', ts: 1 } }));
    localStorage.setItem('halvane.tracks.folder', JSON.stringify({ '/f/show': { audio: 'a', ts: 1 } }));
    localStorage.setItem('halvane.titles', JSON.stringify({ '/f/show/e1.mkv': 'E1' }));
    localStorage.setItem('halvane.subs', JSON.stringify(['/f/show/e1.srt', '/g/y.srt']));
    localStorage.setItem('halvane.torrents', JSON.stringify({ aa: { name: 't' }, bb: { name: 'u' } }));
    localStorage.setItem('halvane.resume', JSON.stringify({ path: '/f/show/e1.mkv', pos: 1, paused: false }));
  }

  it('a folder takes its files positions, choices, titles, subtitles and thumbnails with it', () => {
    seed();
    purge_under_folder('/F/Show');
    expect(Object.keys(positions())).toEqual(['/f/other/x.mkv', 'torrent:aa/1']);
    expect(localStorage.getItem('halvane.tracks')).toBe(JSON.stringify({ 'torrent:aa/1': { sub: 's', ts: 1 } }));
    expect(localStorage.getItem('halvane.tracks.folder')).toBe('{}');
    expect(localStorage.getItem('halvane.titles')).toBe('{}');
    expect(localStorage.getItem('halvane.subs')).toBe(JSON.stringify(['/g/y.srt']));
    expect(localStorage.getItem('halvane.resume')).toBeNull();
    expect(cmds('forget_thumbs_under')).toEqual([{ folder: '/F/Show' }]);
    expect(cmds('forget_poster')).toEqual([{ id: '/f/show/e1.mkv' }]);
  });

  it('a torrent takes its files and its stored torrent; an unreadable marker goes too', () => {
    seed();
    localStorage.setItem('halvane.resume', '{nope');
    purge_torrent('AA');
    expect(Object.keys(positions())).toEqual(['/f/show/e1.mkv', '/f/other/x.mkv']);
    expect(Object.keys(JSON.parse(localStorage.getItem('halvane.torrents')!))).toEqual(['bb']);
    expect(localStorage.getItem('halvane.resume')).toBeNull();
  });

  it('one item, and then everything', () => {
    seed();
    forget_item('/f/other/x.mkv');
    expect(Object.keys(positions())).toEqual(['/f/show/e1.mkv', 'torrent:aa/1']);
    expect(cmds('forget_thumbs')).toEqual([{ path: '/f/other/x.mkv' }]);
    localStorage.setItem('halvane.links', '["https://a"]');
    clear_history();
    for (const k of ['halvane.positions', 'halvane.tracks', 'halvane.subs', 'halvane.links', 'halvane.torrents', 'halvane.resume'])
      expect(localStorage.getItem(k)).toBeNull();
    expect(cmds('clear_thumb_cache')).toHaveLength(1);
  });
});

describe('refresh_recent', () => {
  it('lists existing files and links newest first, with posters saved or taken from a frame', async () => {
    localStorage.setItem('halvane.positions', JSON.stringify({
      '/v/old.mkv': { pos: 100, dur: 600, ts: 1, src: '/v/old.mkv' },
      '/v/gone.mkv': { pos: 100, dur: 600, ts: 2 },
      'https://x.org/v': { pos: 50, dur: 0, ts: 3, title: 'A link', src: 'https://x.org/v?utm_source=q' },
      '/v/New.Film.mkv': { pos: 30, dur: 600, ts: 4 },
    }));
    const jpeg = (n: number) => new Uint8Array([0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xd8, n]).buffer;
    answers.paths_exist = (a) => (a.paths as string[]).map((p) => p !== '/v/gone.mkv');
    answers.poster_saved = (a) => {
      if (a.id === 'https://x.org/v') return jpeg(1);
      throw 'no poster';
    };
    answers.poster_frame = () => jpeg(2);
    const urls: Blob[] = [];
    URL.createObjectURL = vi.fn((b: Blob) => {
      urls.push(b);
      return `blob:${urls.length}`;
    });
    URL.revokeObjectURL = vi.fn();
    await refresh_recent();
    const list = HistoryStore.recent.value;
    expect(list.map((i) => [i.id, i.name, i.poster])).toEqual([
      ['/v/New.Film.mkv', 'New Film', 'blob:1'],
      ['https://x.org/v', 'A link', 'blob:2'],
      ['/v/old.mkv', 'old', 'blob:3'],
    ]);
    expect(cmds('poster_frame')).toEqual([{ path: '/v/New.Film.mkv', pos: 30 }, { path: '/v/old.mkv', pos: 100 }]);
    expect(cmds('prune_posters')[0]!.keep).toHaveLength(4);
    expect(urls[0]!.size).toBe(3);
  });

  it('asks for several frames at once and shows each poster as soon as those before it are in', async () => {
    const entries: Record<string, unknown> = {};
    for (let i = 1; i <= 6; i++) entries[`/v/e${i}.mkv`] = { pos: 10, dur: 600, ts: 10 - i };
    localStorage.setItem('halvane.positions', JSON.stringify(entries));
    const held = new Map<string, (b: ArrayBuffer) => void>();
    answers.paths_exist = (a) => (a.paths as string[]).map(() => true);
    answers.poster_saved = () => {
      throw 'no poster';
    };
    answers.poster_frame = (a) => new Promise<ArrayBuffer>((resolve) => held.set(a.path as string, resolve));
    let n = 0;
    URL.createObjectURL = vi.fn(() => `blob:${++n}`);
    URL.revokeObjectURL = vi.fn();
    const done = refresh_recent();
    const settle = async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    };
    await settle();
    expect([...held.keys()]).toEqual(['/v/e1.mkv', '/v/e2.mkv', '/v/e3.mkv', '/v/e4.mkv']);
    const jpeg = new Uint8Array([0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xd8]).buffer;
    held.get('/v/e2.mkv')!(jpeg);
    await settle();
    expect(HistoryStore.recent.value.map((i) => i.poster)).toEqual([null, null, null, null, null, null]);
    held.get('/v/e1.mkv')!(jpeg);
    await settle();
    expect(HistoryStore.recent.value.map((i) => i.poster)).toEqual(['blob:1', 'blob:2', null, null, null, null]);
    expect(held.size).toBe(6);
    for (const p of ['/v/e3.mkv', '/v/e4.mkv', '/v/e5.mkv', '/v/e6.mkv']) held.get(p)!(jpeg);
    await done;
    expect(HistoryStore.recent.value.every((i) => i.poster !== null)).toBe(true);
  });

  it('is empty while history is off', async () => {
    localStorage.setItem('halvane.positions', JSON.stringify({ '/v/a.mkv': { pos: 100, dur: 600, ts: 1 } }));
    HistoryStore.prefs.value = { enabled: false, excluded: [] };
    await refresh_recent();
    expect(HistoryStore.recent.value).toEqual([]);
    expect(cmds('paths_exist')).toEqual([]);
  });
});

describe('choices, titles and links', () => {
  it('delays: 0 deletes the field; a private path remembers nothing', () => {
    remember_delay('/s/e1.mkv', 'subDelay', 0.5);
    remember_delay('/s/e1.mkv', 'audioDelay', -0.2);
    remember_delay('/s/e1.mkv', 'subDelay', 0);
    expect(remembered_delays('/s/e1.mkv')).toEqual({ subDelay: 0, sub2Delay: 0, audioDelay: -0.2 });
    HistoryStore.prefs.value = { enabled: true, excluded: ['/s'] };
    expect(remembered_delays('/s/e1.mkv')).toEqual({ subDelay: 0, sub2Delay: 0, audioDelay: 0 });
  });

  it('picture adjustments are completed with zeros', () => {
    remember_adjust('/s/e1.mkv', 'all', { brightness: 5 } as never);
    remember_adjust('/s/e1.mkv', 'folder', null);
    expect(localStorage.getItem('halvane.tracks.folder')).toBeNull();
    expect(remembered_adjust('/s/e1.mkv')).toEqual({
      file: null, folder: null, hasFolder: true, all: { brightness: 5, contrast: 0, saturation: 0, gamma: 0, hue: 0 },
    });
  });

  it('titles and links share the identity of a link', () => {
    remember_title('https://x.org/v?utm_source=a', 'Video');
    expect(remembered_title('https://x.org/v')).toBe('Video');
    add_recent_link('https://x.org/v?utm_source=a');
    add_recent_link('https://x.org/v');
    for (let i = 0; i < 10; i++) add_recent_link(`https://x.org/${i}`);
    expect(recent_links()).toHaveLength(8);
    expect(recent_links()[0]).toBe('https://x.org/9');
  });
});
