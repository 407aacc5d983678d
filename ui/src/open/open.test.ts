import { vi } from 'vitest';

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let durations: (number | null)[] | Error = [];
vi.mock('../native', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (cmd === 'audio_durations') {
      if (durations instanceof Error) throw durations.message;
      return durations;
    }
    return null;
  }),
  listen: vi.fn(() => () => {}),
}));

import { audio_joins_video, kind_of, open_paths, take_pending_tracks, torrent_subs_for } from './open';
import { set_hooks } from '../player/hooks';
import { inert_hooks } from '../page/test_ports';
import { PlayerStore, reset_player_store } from '../player/store';
import { toastState } from '../player/toast';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

function mpvCommands(): string[][] {
  return calls
    .filter((c) => c.cmd === 'plugin:libmpv|command')
    .map((c) => [c.args.name as string, ...(c.args.args as string[])]);
}

function playing(path: string | null, duration = 0, pictureTracks = 1) {
  reset_player_store();
  if (path === null) return;
  PlayerStore.filename.value = path.split('/').pop()!;
  PlayerStore.filePath.value = path;
  PlayerStore.duration.value = duration;
  PlayerStore.tracksOf.value = path;
  PlayerStore.pictureTracks.value = pictureTracks;
}

beforeEach(() => {
  calls.length = 0;
  durations = [];
  take_pending_tracks();
  toastState.value = { toast: null, seq: 0 };
  set_hooks(inert_hooks());
});

describe('sorting opened paths', () => {
  it.each([
    ['/a/film.MKV', 'video'], ['/a/film.eng.srt', 'sub'], ['/a/song.flac', 'audio'], ['/a/x.torrent', 'torrent'],
    ['https://h/watch?v=1', 'video'], ['/a/noext', 'video'], ['/a/dub.mka', 'audio'], ['/a/s.mks', 'sub'],
  ])('%s is a %s', (p, kind) => expect(kind_of(p)).toBe(kind));
});

describe('audio joining the playing video', () => {
  it.each([
    ['/m/film.ac3', 9999, '/v/Film.mkv', 100, true, 'named after the video'],
    ['/m/other.ac3', null, '/v/film.mkv', 100, true, 'no audio duration'],
    ['/m/other.ac3', 50, '/v/film.mkv', 0, true, 'no video duration'],
    ['/m/other.ac3', 109, '/v/film.mkv', 100, true, 'within 10 s'],
    ['/m/other.ac3', 111, '/v/film.mkv', 100, false, 'beyond 10 s'],
    ['/m/other.ac3', 1040, '/v/film.mkv', 1000, true, 'within 5 %'],
    ['/m/other.ac3', 1060, '/v/film.mkv', 1000, false, 'beyond 5 %'],
  ] as [string, number | null, string, number, boolean, string][])('%s (%s s) with %s (%s s): %s, %s', (a, ad, v, vd, want, _why) =>
    expect(audio_joins_video(a, ad, v, vd)).toBe(want));
});

describe('open_paths', () => {
  it('a subtitle with nothing playing asks for a video first', async () => {
    playing(null);
    await open_paths(['/v/a.srt']);
    expect(toastState.value.toast?.text).toBe('Open a video first');
    expect(mpvCommands()).toEqual([]);
  });

  it('a video with its subtitle loads the video and keeps the subtitle for file-loaded', async () => {
    playing(null);
    const opened: string[][] = [];
    set_hooks({ ...inert_hooks(), filesOpened: (p) => opened.push(p), beforeLoad: (p) => void opened.push(['before', p]) });
    await open_paths(['/v/film.mkv', '/v/film.eng.srt', '/v/x.torrent', '/v/two.mp4']);
    expect(mpvCommands()).toEqual([['loadfile', '/v/film.mkv'], ['loadfile', '/v/two.mp4', 'append']]);
    expect(calls.some((c) => c.cmd === 'plugin:libmpv|set_property' && c.args.name === 'pause' && c.args.value === false)).toBe(true);
    expect(opened).toEqual([['before', '/v/film.mkv'], ['/v/film.mkv', '/v/two.mp4']]);
    expect(take_pending_tracks()).toEqual([{ kind: 'sub', path: '/v/film.eng.srt' }]);
  });

  it('torrent files alone go to the torrent hook', async () => {
    playing(null);
    const torrents: string[] = [];
    set_hooks({ ...inert_hooks(), openTorrentFile: (p) => torrents.push(p) });
    await open_paths(['/t/a.torrent', '/t/b.torrent', '/t/c.srt']);
    expect(torrents).toEqual(['/t/a.torrent']);
    expect(mpvCommands()).toEqual([]);
  });

  it.each([
    ['nothing plays', null, 0, 1, [100], 'play'],
    ['an audio file plays', '/m/song.mp3', 200, 0, [200], 'play'],
    ['a video without picture plays', '/v/radio.mkv', 200, 0, [200], 'play'],
    ['a video plays, durations fit', '/v/film.mkv', 100, 1, [105, 95], 'join'],
    ['a video plays, one duration is off', '/v/film.mkv', 100, 1, [105, 300], 'play'],
    ['a video plays, durations unknown', '/v/film.mkv', 100, 1, new Error('failed'), 'join'],
  ])('audio files when %s: %s', async (_what, path, duration, pictures, durs, want) => {
    playing(path, duration, pictures);
    durations = durs;
    await open_paths(['/m/a.mp3', '/m/b.mp3']);
    if (want === 'play') {
      expect(mpvCommands()).toEqual([['loadfile', '/m/a.mp3'], ['loadfile', '/m/b.mp3', 'append']]);
    } else {
      expect(mpvCommands()).toEqual([['audio-add', '/m/a.mp3', 'select'], ['audio-add', '/m/b.mp3', 'select']]);
    }
  });

  it('an audio file named after the playing video joins whatever its duration', async () => {
    playing('/v/film.mkv', 100);
    durations = [5000];
    await open_paths(['/m/film.ac3', '/v/film.srt']);
    expect(mpvCommands()).toEqual([['sub-add', '/v/film.srt', 'select'], ['audio-add', '/m/film.ac3', 'select']]);
  });
});

describe('torrent subtitles', () => {
  const f = (index: number, path: string) => ({ index, path, url: `u${index}` });
  it.each([
    ['one video: all subtitles', [f(0, 'F/Film.mkv'), f(1, 'F/a.srt'), f(2, 'F/b.ass')], 'F/Film.mkv', [1, 2]],
    ['two videos: the matching one', [f(0, 'Film.A.mkv'), f(1, 'Film.B.mkv'), f(2, 'Film.A.srt'), f(3, 'Film.B.srt')], 'Film.A.mkv', [2]],
    ['no subtitles', [f(0, 'a.mkv')], 'a.mkv', []],
  ])('%s', (_what, files, video, want) =>
    expect(torrent_subs_for(files, video).map((x) => x.index)).toEqual(want));
});
