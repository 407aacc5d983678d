import {
  display_name,
  episode_from_name,
  extension,
  format_chapter_time,
  format_time,
  format_time_file,
  format_time_ms,
  is_audio_file,
  is_link,
  is_under_folder,
  magnet_label,
  normalise_path,
  safe_file_name,
} from './format';
import { feed_drop_counter } from './store';

describe('time as text', () => {
  it.each([
    [3725.5, '1:02:05', '1:02:05.500', '01-02-05.500'],
    [65, '1:05', '1:05.000', '00-01-05.000'],
    [-3, '0:00', '0:00.000', '00-00-00.000'],
    [NaN, '0:00', '0:00.000', '00-00-00.000'],
    [59.9999, '0:59', '0:59.999', '00-00-59.999'],
  ])('%s', (sec, plain, ms, file) => {
    expect(format_time(sec)).toBe(plain);
    expect(format_time_ms(sec)).toBe(ms);
    expect(format_time_file(sec)).toBe(file);
  });
});

describe('chapter times', () => {
  it.each([
    [4.977, '0:05'],
    [5.4, '0:05'],
    [59.6, '1:00'],
    [-1, '0:00'],
  ])('%s', (sec, text) => {
    expect(format_chapter_time(sec)).toBe(text);
  });
});

describe('display_name', () => {
  it.each([
    ['My.Film.2019.mkv', 'My Film 2019'],
    ['  /media/a/My.Film.2019.mkv  ', 'My Film 2019'],
    ['C:\\Films\\Some%20Show.mp4', 'Some Show'],
    ['https://host/path/clip.mp4?x=1#t', 'clip'],
    ['/bad/%E0%A4%A.mkv', '%E0%A4%A'],
    ['a. b.mkv', 'a. b'],
    ['.hidden', '.hidden'],
    ['magnet:?xt=urn:btih:ABC&dn=Big+Buck%20Bunny', 'Big Buck Bunny'],
    ['magnet:?xt=urn:btih:ABC', 'magnet:?xt=urn:btih:ABC'],
  ])('%s', (input, want) => expect(display_name(input)).toBe(want));
});

describe('names and links', () => {
  it.each([
    ['http://x', true], ['HTTPS://x', true], [' rtsp:cam', true], ['magnet:?xt', true], ['mmsh:a', true],
    ['file:///a.mkv', false], ['/home/a.mkv', false], ['ftp://x', false],
  ])('is_link %s', (text, want) => expect(is_link(text)).toBe(want));

  it.each([
    ['/a/b/song.FLAC', true], ['.mp3', false], ['http://x/a.mp3', false], ['', false], ['/a/film.mkv', false],
  ])('is_audio_file %s', (path, want) => expect(is_audio_file(path)).toBe(want));

  it('extension, safe file names and magnet labels', () => {
    expect(extension('C:\\a.b\\File.MKV')).toBe('mkv');
    expect(extension('/a/.bashrc')).toBe('');
    expect(safe_file_name('a/b:c*d?.png')).toBe('a_b_c_d_');
    expect(safe_file_name('.png')).toBe('.png'.slice(0, 4));
    expect(safe_file_name('x'.repeat(100) + '.mkv')).toHaveLength(80);
    expect(magnet_label('magnet:?xt=urn:btih:ABCDEF&dn=Film')).toBe('Film · btih:abcdef');
    expect(magnet_label('a%20b')).toBe('a b');
  });
});

describe('normalise_path', () => {
  it.each([
    ['D:\\Films\\A.mkv', 'd:/films/a.mkv'],
    ['file:///C:/Films/My%20A.mkv?x#y', 'c:/films/my a.mkv'],
    ['file://server/share/a.mkv', '//server/share/a.mkv'],
    ['file://localhost/home/a.mkv', '/home/a.mkv'],
    ['\\\\?\\UNC\\srv\\share\\a', '//srv/share/a'],
    ['\\\\?\\C:\\x\\\\y', 'c:/x/y'],
    ['//srv//share///a', '//srv/share/a'],
  ])('%s', (input, want) => expect(normalise_path(input)).toBe(want));

  it.each([
    ['D:\\Films\\a.mkv', 'd:/films/', true],
    ['D:\\Filmsx\\a.mkv', 'D:\\Films', false],
    ['D:\\Films', 'D:\\Films\\', true],
    ['/a', '/', false],
  ])('is_under_folder %s in %s', (path, folder, want) => expect(is_under_folder(path, folder)).toBe(want));
});

describe('episode_from_name', () => {
  it.each([
    ['Show.Name.S02E05.1080p.mkv', { title: 'Show Name', season: 2, episode: 5 }],
    ['/tv/Show_Name - s1e12.mkv', { title: 'Show Name', season: 1, episode: 12 }],
    ['Show Season 3 Episode 7.mp4', { title: 'Show', season: 3, episode: 7 }],
    ['Шоу.сезон.1.серия.4.mkv', { title: 'Шоу', season: 1, episode: 4 }],
    ['Show — 4x10.avi', { title: 'Show', season: 4, episode: 10 }],
    ['Show.1x00.mkv', null],
    ['Show.S01E1234.mkv', null],
    ['https://h/Show.S01E02.mkv?s03e04', { title: 'Show', season: 1, episode: 2 }],
    ['Notes1x2.mkv', null],
  ])('%s', (name, want) => expect(episode_from_name(name)).toEqual(want));
});

describe('drop counter', () => {
  it('a fall restarts the count and forgets the last rise', () => {
    let c = { count: 0, last: null } as ReturnType<typeof feed_drop_counter>;
    c = feed_drop_counter(c, 5, 100);
    expect(c).toEqual({ count: 5, last: { delta: 5, at: 100 } });
    c = feed_drop_counter(c, 7, 200);
    expect(c.last).toEqual({ delta: 2, at: 200 });
    c = feed_drop_counter(c, 2, 300);
    expect(c).toEqual({ count: 2, last: null });
    expect(feed_drop_counter(c, null, 400)).toEqual({ count: 0, last: null });
  });
});
