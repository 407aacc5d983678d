import { vi } from 'vitest';

vi.mock('../native', async (importOriginal) => {
  const real = await importOriginal<typeof import('../native')>();
  const kit = await import('./testkit');
  return { ...real, invoke: kit.fakeInvoke };
});

import { PlayerStore, reset_player_store } from '../player/store';
import { SettingsStore } from '../player/stores';
import { toastState } from '../player/toast';
import { chapter_at, chapter_label, chapter_skip_kind, read_chapters, step_chapter } from './chapters';
import {
  ab_loop_step, cycle_loop_mode, reset_video_transform, set_amplify, set_speed, set_video_transform, set_volume,
  speed_step, stored_amplify, stored_loop_mode, toggle_mute, toggle_normalise, toggle_pause,
} from './controls';
import { fake } from './testkit';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const text = () => toastState.value.toast?.text;

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  reset_player_store();
  PlayerStore.filename.value = 'film.mkv';
  PlayerStore.filePath.value = '/v/film.mkv';
  toastState.value = { toast: null, seq: 0 };
});

describe('chapter kinds', () => {
  it.each([
    ['Intro', 'intro'], ['01. Opening Credits', 'intro'], ['OP', 'intro'], ['op 2', 'intro'], ['Main Titles', 'intro'],
    ['Заставка', 'intro'], ['Начальные титры', 'intro'], ['2) Introduction…', 'intro'],
    ['Previously on Show Name', 'recap'], ['Recap!', 'recap'], ['Ранее в сериале', 'recap'],
    ['Next Episode Preview', 'preview'], ['Teaser', 'preview'], ['Анонс', 'preview'],
    ['Trailers', 'trailer'], ['Трейлер', 'trailer'],
    ['End Credits', 'credits'], ['ED 2', 'credits'], ['Credits', 'credits'], ['Ending Theme', 'credits'],
    ['Outro', 'credits'], ['Финальные титры', 'credits'], ['12 - Credits', 'credits'],
    ['Ad', 'ad'], ['Sponsored', 'ad'], ['Commercials', 'ad'], ['Реклама', 'ad'],
    ['Opening scene of the big heist', null], ['Introduction to the plot', null], ['Chapter 3', null],
    ['123. Intro', null], ['Prologue', null],
  ])('%j is %j', (title, kind) => expect(chapter_skip_kind({ title })).toBe(kind));

  it('untitled chapters have no kind and a numbered label', () => {
    expect(chapter_skip_kind({ title: null })).toBe(null);
    expect(chapter_label({ index: 2, time: 0, title: null })).toBe('Chapter 3');
  });
});

describe('chapters', () => {
  const list = [
    { index: 0, time: 0, title: 'Intro' },
    { index: 1, time: 90, title: null },
    { index: 2, time: 600, title: 'Credits' },
  ];

  it('chapter_at takes the last one started, else the first', () => {
    expect([chapter_at(list, 100)?.index, chapter_at(list, 90)?.index, chapter_at(list, -5)?.index]).toEqual([1, 1, 0]);
    expect(chapter_at([], 5)).toBe(null);
  });

  it('reads the list, skipping unreadable times and unnamed titles', async () => {
    fake.props.set('chapter-list/count', 3);
    fake.props.set('chapter-list/0/time', 0);
    fake.props.set('chapter-list/0/title', ' Intro ');
    fake.props.set('chapter-list/1/title', 'lost');
    fake.props.set('chapter-list/2/time', 60);
    fake.props.set('chapter-list/2/title', '(unnamed)');
    await read_chapters();
    expect(PlayerStore.chapters.value).toEqual([{ index: 0, time: 0, title: 'Intro' }, { index: 2, time: 60, title: null }]);
  });

  it.each([
    [2, 1, []], // past the last: nothing
    [0, -1, ['cmd set chapter 0']], // the first stays the first
    [-1, 1, ['cmd set chapter 2']], // no index yet: from the chapter at the position (100 s)
  ])('step_chapter from %i by %i', async (index, dir, writes) => {
    PlayerStore.chapters.value = list;
    PlayerStore.chapterIndex.value = index;
    PlayerStore.timePos.value = 100;
    await step_chapter(dir as 1 | -1);
    expect(fake.writes()).toEqual(writes);
  });
});

describe('speed', () => {
  it.each([
    [1, 1, 1.25], [1.004, 1, 1.25], [3.9, 1, 4], [4, 1, 4], [0.26, -1, 0.25], [1, -1, 0.75], [0.25, -1, 0.25],
    [1.24, -1, 1],
  ])('speed_step(%f, %i) = %f', (cur, dir, next) => expect(speed_step(cur, dir as 1 | -1)).toBe(next));

  it.each([[5, 4], [0.333, 0.33], [0.1, 0.25]])('set_speed(%f) sets %f', async (v, set) => {
    expect(await set_speed(v)).toBe(set);
    expect(fake.writes()).toEqual([`set speed=${set}`]);
    expect(text()).toBe(`Speed: ${set}×`);
  });
});

describe('volume and mute', () => {
  it('switching amplification off at 150 lowers the volume before the maximum', async () => {
    PlayerStore.volume.value = 150;
    await set_amplify(false);
    expect(fake.writes()).toEqual(['set volume=100', 'set volume-max=100']);
    expect(stored_amplify()).toBe(false);
    expect(await set_volume(180)).toBe(100);
    await set_amplify(true);
    expect(await set_volume(180.4)).toBe(180);
    expect(localStorage.getItem('halvane.volume')).toBe('"180"');
  });

  it.each([
    [null, true],
    ['"off"', false],
    ['off', false],
    ['"on"', true],
    ['garbage', true],
  ])('stored amplification %j reads as %j', (raw, on) => {
    if (raw !== null) localStorage.setItem('halvane.amplify', raw);
    expect(stored_amplify()).toBe(on);
  });

  it('mute says so, unless the sound is bitstreamed', async () => {
    fake.props.set('mute', true);
    await toggle_mute();
    expect([fake.writes(), text()]).toEqual([['cmd cycle mute'], 'Sound: on']);
    fake.props.set('audio-out-params/format', 'spdif-ac3');
    await toggle_mute();
    expect(text()).toBe('Volume is on the receiver: the sound goes to it undecoded (bitstream)');
    expect(fake.writes()).toHaveLength(1);
  });
});

describe('pause, repeat, segment', () => {
  it('at the end, play starts over', async () => {
    fake.props.set('eof-reached', true);
    await toggle_pause();
    expect(fake.writes()).toEqual(['cmd seek 0 absolute', 'set pause=false']);
    fake.props.set('eof-reached', false);
    fake.log.length = 0;
    await toggle_pause();
    expect(fake.writes()).toEqual(['cmd cycle pause']);
  });

  it.each([['"inf"', 'one'], ['"all"', 'all'], ['one', 'one'], ['"x"', 'off'], [null, 'off']])(
    'stored loop %j starts as %j', (raw, mode) => {
      if (raw !== null) localStorage.setItem('halvane.loop', raw);
      expect(stored_loop_mode()).toBe(mode);
    });

  it('repeat cycles off, all, one', async () => {
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      await cycle_loop_mode();
      seen.push(text()!);
    }
    expect(seen).toEqual(['Repeat: all', 'Repeat: one', 'Repeat: off']);
    expect(fake.writes().slice(0, 4)).toEqual([
      'cmd set loop-file no', 'cmd set loop-playlist inf', 'cmd set loop-file inf', 'cmd set loop-playlist no',
    ]);
    expect(localStorage.getItem('halvane.loop')).toBe('"off"');
  });

  it('A-B: B at or before A is refused; a third press clears', async () => {
    PlayerStore.timePos.value = 65;
    await ab_loop_step();
    expect(text()).toBe('Segment start: 1:05');
    await ab_loop_step();
    expect(text()).toBe('The end of the segment must come after its start');
    PlayerStore.timePos.value = 95.5;
    await ab_loop_step();
    expect(text()).toBe('Looping a 0:30 segment');
    await ab_loop_step();
    expect(text()).toBe('Segment loop off');
    expect(fake.writes()).toEqual([
      'cmd set ab-loop-a 65', 'cmd set ab-loop-b 95.5', 'cmd set ab-loop-a no', 'cmd set ab-loop-b no',
    ]);
    expect([PlayerStore.loopA.value, PlayerStore.loopB.value]).toEqual([null, null]);
  });
});

describe('levelling and transforms', () => {
  it('levelling adds and removes its filter, not while bitstreaming', async () => {
    await toggle_normalise();
    await toggle_normalise();
    expect(fake.writes()).toEqual([
      'cmd af add @hvnorm:lavfi=[dynaudnorm=f=250:g=15:p=0.9]', 'cmd af remove @hvnorm',
    ]);
    expect(localStorage.getItem('halvane.normalise')).toBe('"off"');
    SettingsStore.bitstream.value = true;
    await toggle_normalise();
    expect([text(), toastState.value.toast?.sub]).toEqual(['Volume leveling', 'Unavailable while bitstreaming to a receiver']);
    SettingsStore.bitstream.value = false;
  });

  it('transforms are reset at the next file only when the user changed one', async () => {
    await reset_video_transform();
    expect(fake.writes()).toEqual([]);
    await set_video_transform('video-rotate', '90');
    await reset_video_transform();
    await reset_video_transform();
    expect(fake.writes()).toEqual([
      'cmd set video-rotate 90', 'cmd set video-rotate 0', 'cmd set video-aspect-override -2', 'cmd set panscan 0',
      'cmd set video-crop ',
    ]);
  });
});
