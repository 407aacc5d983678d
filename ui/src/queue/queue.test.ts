import { vi } from 'vitest';

vi.mock('../native', async (importOriginal) => {
  const real = await importOriginal<typeof import('../native')>();
  const kit = await import('../playback/testkit');
  return { ...real, invoke: kit.fakeInvoke };
});

import { fake } from '../playback/testkit';
import { PlayerStore, reset_player_store } from '../player/store';
import { natural_compare, order_by_name, order_by_track_numbers, window_start, type TrackNumber } from './order';
import {
  fetch_queue_titles, load_queue_prefs, PlaylistStore, queue_folder, queue_neighbour, queue_on_files_opened,
  queue_torrent_files, refresh_queue, set_auto_advance,
} from './queue';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

// A playlist that follows loadfile, insert-at and playlist-remove.
function scripted_playlist(first: string): string[] {
  const list = [first];
  const sync = () => {
    for (const k of [...fake.props.keys()]) if (k.startsWith('playlist/')) fake.props.delete(k);
    fake.props.set('playlist/count', list.length);
    list.forEach((p, i) => fake.props.set(`playlist/${i}/filename`, p));
  };
  fake.onCommand = (name, args) => {
    if (name === 'loadfile' && args[1] === 'append') list.push(String(args[0]));
    else if (name === 'loadfile' && args[1] === 'insert-at') list.splice(Number(args[2]), 0, String(args[0]));
    else if (name === 'playlist-remove') list.splice(Number(args[0]), 1);
    sync();
  };
  sync();
  return list;
}

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  reset_player_store();
  PlaylistStore.queueFolder.value = true;
  PlaylistStore.entries.value = [];
});

describe('orders', () => {
  it.each([
    [['E10.mkv', 'E2.mkv', 'E1.mkv'], ['E1.mkv', 'E2.mkv', 'E10.mkv']],
    [['b.mkv', 'Á.mkv', 'a2.mkv'], ['Á.mkv', 'a2.mkv', 'b.mkv']],
    [['/x/Show 10.mkv', '/a/Show 9.mkv'], ['/a/Show 9.mkv', '/x/Show 10.mkv']], // by base name, not folder
  ])('by name %j', (input, out) => expect(order_by_name(input)).toEqual(out));

  it('compares case- and accent-blind', () => expect(natural_compare('élan', 'Elan')).toBe(0));

  const named = ['a.flac', 'b.flac', 'c.flac', 'd.flac'];
  it.each<[string, TrackNumber[] | null, string[]]>([
    ['disc by disc, then track', [[2, 1], [1, 2], [1, 1], [2, 2]], ['c.flac', 'b.flac', 'a.flac', 'd.flac']],
    ['a shared disc and track keeps names', [[1, 3], [1, 3], [1, 1], [1, 2]], named],
    ['a file without numbers keeps names', [[1, 2], null, [1, 1], [1, 3]], named],
    ['an answer of another length keeps names', [[1, 2]], named],
    ['no answer keeps names', null, named],
  ])('%s', (_n, numbers, out) => expect(order_by_track_numbers(named, numbers)).toEqual(out));

  it.each([
    [9, 1000, 0], [899, 1000, 700], [500, 1000, 350], [3, 10, 0], [150, 300, 0], [151, 301, 1],
  ])('window around %i of %i starts at %i', (i, n, start) => expect(window_start(i, n)).toBe(start));
});

describe('queueing a folder', () => {
  it('opening E5 queues E1..E10 in natural order around it', async () => {
    const files = Array.from({ length: 10 }, (_, i) => `/v/E${i + 1}.mkv`).reverse();
    fake.answers.set('folder_entries', () => [...files, '/v/E5.srt', '/v/notes.txt']);
    const list = scripted_playlist('/v/E5.mkv');
    await queue_folder('/v/E5.mkv');
    expect(list).toEqual(Array.from({ length: 10 }, (_, i) => `/v/E${i + 1}.mkv`));
    expect(fake.writes('cmd loadfile').slice(0, 2)).toEqual(['cmd loadfile /v/E6.mkv append', 'cmd loadfile /v/E7.mkv append']);
    expect(fake.writes('cmd loadfile').slice(5)).toEqual([
      'cmd loadfile /v/E1.mkv insert-at 0', 'cmd loadfile /v/E2.mkv insert-at 1',
      'cmd loadfile /v/E3.mkv insert-at 2', 'cmd loadfile /v/E4.mkv insert-at 3',
    ]);
    expect(PlaylistStore.entries.value.map((e) => e.title).slice(0, 3)).toEqual(['E1', 'E2', 'E3']);
    PlayerStore.playlistPos.value = 4;
    expect([queue_neighbour(1)?.path, queue_neighbour(-1)?.path]).toEqual(['/v/E6.mkv', '/v/E4.mkv']);
  });

  it('a folder of 1,000 opened at the 900th queues 701..1000 and says so', async () => {
    const files = Array.from({ length: 1000 }, (_, i) => `/v/clip ${i + 1}.mp4`);
    fake.answers.set('folder_entries', () => files);
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const list = scripted_playlist('/v/clip 900.mp4');
    await queue_folder('/v/clip 900.mp4');
    expect(list.length).toBe(300);
    expect([list[0], list[299]]).toEqual(['/v/clip 701.mp4', '/v/clip 1000.mp4']);
    expect(info).toHaveBeenCalledWith('[playlist] folder has 1000 videos, queued 300');
    info.mockRestore();
  });

  it('an audio file queues its album by disc and track', async () => {
    fake.answers.set('folder_entries', () => ['/m/b.mp3', '/m/a.mp3', '/m/cover.jpg', '/m/c.mp3', '/m/video.mkv']);
    fake.answers.set('audio_track_numbers', (a) => (a.paths as string[]).map((p) => ({ '/m/a.mp3': [2, 1], '/m/b.mp3': [1, 2], '/m/c.mp3': [1, 1] })[p]));
    const list = scripted_playlist('/m/a.mp3');
    await queue_folder('/m/a.mp3');
    expect(list).toEqual(['/m/c.mp3', '/m/b.mp3', '/m/a.mp3']);
  });

  it.each([
    ['queueing is off', false, () => ['/v/a.mkv', '/v/b.mkv']],
    ['one video only', true, () => ['/v/a.mkv', '/v/a.srt']],
    ['the folder cannot be read', true, () => { throw 'denied'; }],
  ])('nothing is queued when %s', async (_n, on, answer) => {
    PlaylistStore.queueFolder.value = on;
    fake.answers.set('folder_entries', answer);
    scripted_playlist('/v/a.mkv');
    await queue_folder('/v/a.mkv');
    expect(fake.writes('cmd loadfile')).toEqual([]);
  });

  it('two opened files are their own queue', async () => {
    let listed = 0;
    fake.answers.set('folder_entries', () => (listed++, ['/v/a.mkv', '/v/b.mkv', '/v/c.mkv']));
    scripted_playlist('/v/a.mkv');
    await queue_on_files_opened(['/v/a.mkv', '/v/b.mkv']);
    expect(listed).toBe(0);
    expect(PlaylistStore.entries.value).toHaveLength(1);
  });

  it('a torrent queues its other videos by path', async () => {
    const f = (index: number, path: string) => ({ index, path, url: `http://127.0.0.1:9/t/${'a'.repeat(40)}/${index}/x` });
    const files = [f(0, 'S/E10.mkv'), f(1, 'S/E2.mkv'), f(2, 'S/info.nfo'), f(3, 'S/E1.mkv')];
    const list = scripted_playlist(files[1]!.url);
    await queue_torrent_files(files, files[1]!.url);
    expect(list).toEqual([files[3]!.url, files[1]!.url, files[0]!.url]);
  });
});

describe('the queue mirror', () => {
  it('titles: mpv first, then container titles asked once', async () => {
    scripted_playlist('/v/a.mkv');
    fake.onCommand = undefined;
    fake.props.set('playlist/count', 3);
    fake.props.set('playlist/1/filename', '/v/b.mkv');
    fake.props.set('playlist/1/title', ' Named ');
    fake.props.set('playlist/2/filename', 'https://h/x.mp4');
    let asked = 0;
    fake.answers.set('container_titles', (a) => {
      asked++;
      return (a.paths as string[]).map(() => 'From the file');
    });
    await refresh_queue();
    expect(PlaylistStore.entries.value.map((e) => [e.title, e.named])).toEqual([['a', false], ['Named', true], ['x', false]]);
    await fetch_queue_titles();
    await fetch_queue_titles();
    expect(asked).toBe(1);
    expect(PlaylistStore.entries.value.map((e) => e.title)).toEqual(['From the file', 'Named', 'x']);
  });

  it('the last entry has no next unless repeating all', () => {
    PlaylistStore.entries.value = [0, 1, 2].map((index) => ({ index, path: `/v/${index}`, title: '', named: false }));
    PlayerStore.playlistCount.value = 3;
    PlayerStore.playlistPos.value = 2;
    expect(queue_neighbour(1)).toBe(null);
    PlayerStore.loopMode.value = 'all';
    expect(queue_neighbour(1)?.index).toBe(0);
    PlayerStore.playlistPos.value = 0;
    expect(queue_neighbour(-1)?.index).toBe(2);
  });

  it('preferences keep only booleans and are written together', () => {
    localStorage.setItem('halvane.playlist', JSON.stringify({ queueFolder: false, autoAdvance: 'no' }));
    PlaylistStore.autoAdvance.value = true;
    load_queue_prefs();
    expect([PlaylistStore.queueFolder.value, PlaylistStore.autoAdvance.value]).toEqual([false, true]);
    set_auto_advance(false);
    expect(JSON.parse(localStorage.getItem('halvane.playlist')!)).toEqual({ queueFolder: false, autoAdvance: false });
  });
});
