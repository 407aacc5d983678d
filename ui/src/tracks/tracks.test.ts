import { vi } from 'vitest';

vi.mock('../native', async (importOriginal) => {
  const real = await importOriginal<typeof import('../native')>();
  const kit = await import('../playback/testkit');
  return { ...real, invoke: kit.fakeInvoke };
});

import { fake, set_track_list, tick, track } from '../playback/testkit';
import { PlayerStore, reset_player_store, type Track } from '../player/store';
import { toastState } from '../player/toast';
import { choose_track, cycle_subs, toggle_subs } from './choose';
import {
  expand_lang_codes, filter_languages, lang_base, lang_code, lang_name, LANGUAGES, parse_lang_list,
  subtitle_service_code,
} from './languages';
import { match_track, track_signature, type TrackChoice, type TrackSignature } from './match';
import { localTrackMemory } from './memory';
import { AudioMixStore, mix_graph, set_audio_mix, toggle_mix_track } from './mix';
import { external_track_name, folder_lang, track_label } from './names';
import { read_tracks } from './read';
import { follow_track_lists, restore_one, restore_track_choice, restore_tracks } from './restore';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

describe('language table', () => {
  it('has the 62 languages with their own names and codes', () => {
    expect(LANGUAGES).toHaveLength(62);
    expect(LANGUAGES.filter((l) => l.iso3.length === 2).map((l) => l.code).join(' ')).toBe(
      'cs de el eu fa fr hy is ka mk ms nl no ro sk sq zh',
    );
  });

  it.each([
    ['ENG', 'en'], ['[rus]', 'ru'], ['(Fre)', 'fr'], ['jap', 'ja'], ['UA', 'uk'], ['pob', 'pt-br'], ['nob', 'no'],
    ['de', 'de'], ['english', null], ['xx', null], ['', null],
  ])('lang_code(%j) = %j', (token, code) => expect(lang_code(token)).toBe(code));

  it.each([
    ['en-US', 'en'], [' ENG ', 'en'], ['pt_BR', 'pt'], ['ger', 'de'], ['xyz', 'xyz'], ['chi-tw', 'zh'],
  ])('lang_base(%j) = %j', (text, base) => expect(lang_base(text)).toBe(base));

  it('reads and writes mpv language lists', () => {
    expect(parse_lang_list(' ENG, rus,,en , ger,klingon')).toEqual(['en', 'ru', 'de', 'klingon']);
    expect(expand_lang_codes(['en', 'de', 'pt-br', 'xx'])).toBe('en,eng,de,deu,ger,pt-br,pob,xx');
    expect(['zh', 'pt', 'az', 'de'].map(subtitle_service_code)).toEqual(['zh-cn,zh-tw', 'pt-pt', 'az-az', 'de']);
    expect([lang_name('ru'), lang_name('qq')]).toEqual(['Русский', 'qq']);
  });

  it.each([
    ['', null, 62],
    ['sl', 'sl sk is', 3], // the code itself, then own names starting with it, then the rest
    ['en', 'en is sk sl sv', 5],
    ['por', 'pt pt-br', 2],
    ['ger', 'de', 1],
  ])('the picker filter for %j', (q, first, count) => {
    const hits = filter_languages(q);
    expect(hits).toHaveLength(count as number);
    if (first) expect(hits.map((l) => l.code).join(' ')).toBe(first);
  });

  it('the picker leaves out the excluded codes', () => {
    expect(filter_languages('', ['en', 'ru'])).toHaveLength(60);
  });
});

describe('track folders and external track names', () => {
  it.each([
    ['Subs', ''], ['RUS Sound', 'ru'], ['eng.subs', 'en'], ['Voice-Over', ''], ['ENG', 'en'], ['eng', null],
    ['Studio X', null], ['Dubbing', ''], ['[JAP] audio', 'ja'], ['ukr voice over', 'uk'], ['', null],
  ])('folder_lang(%j) = %j', (name, lang) => expect(folder_lang(name)).toBe(lang));

  it.each([
    ['/v/Subs/Studio X/film.eng.srt', 'eng.srt', 'eng', { title: 'Studio X', lang: 'eng' }],
    ['/v/RUS Sound/film.ac3', null, null, { title: 'RUS Sound', lang: 'ru' }],
    ['/v/Audio/film.Commentary.ac3', null, null, { title: 'Commentary', lang: null }],
    ['/v/Audio/ENG/film.eng.ac3', null, null, { title: 'ENG', lang: 'en' }],
    ['/V/Sound/Studio A/Extra/film.mka', null, 'ja', { title: 'Studio A / Extra', lang: 'ja' }],
    ['/v/film.eng.srt', 'eng.srt', 'eng', null], // beside the video: mpv's own name stands
    ['/other/Subs/film.srt', null, null, null], // not under the video's folder
    ['/v/Subs/film.srt', 'something else', null, null], // mpv named it otherwise
  ])('%s', (file, title, lang, expected) =>
    expect(external_track_name(file, '/v/film.mkv', title, lang)).toEqual(expected));

  it.each([
    [3, 'Director', 'en', null, 'Director · English'],
    [3, null, null, 'eia_608', 'Closed captions (CC)'],
    [3, null, 'en', 'eia_708', 'Closed captions (CC) · English'],
    [4, null, 'rus', null, 'Русский'],
    [5, null, 'jpn', null, '日本語'],
    [6, null, 'klingon', null, 'klingon'],
    [7, null, null, 'ass', 'Track 7'],
  ])('label of track %i', (id, title, lang, codec, label) => expect(track_label(id, title, lang, codec)).toBe(label));
});

describe('matching a remembered track', () => {
  const sig = (s: Partial<TrackSignature>): TrackSignature => ({ lang: null, title: null, codec: null, forced: false, index: 9, ...s });
  const en = track(1, { lang: 'eng', title: 'Full', codec: 'subrip' });
  const enForced = track(2, { lang: 'en', title: 'Signs', codec: 'subrip', forced: true });
  const ruSameTitle = track(3, { lang: 'rus', title: 'Director', codec: 'ass' });

  it.each<[string, Track[], Partial<TrackSignature>, number | null, number | null]>([
    ['same language, other title, same codec', [ruSameTitle, en], { lang: 'en', title: 'Director', codec: 'subrip' }, 1, 112],
    ['same title only when nothing better', [ruSameTitle], { lang: 'en', title: 'Director' }, 3, 60],
    ['forced against non-forced with the codec', [enForced], { lang: 'en', codec: 'subrip' }, 2, 62],
    ['forced against non-forced without the codec', [enForced], { lang: 'en' }, null, null],
    ['the position adds 5', [en, track(4, { lang: 'en' })], { lang: 'en', index: 1 }, 4, 105],
    ['a tie goes to the earlier track', [track(5, { lang: 'de' }), track(6, { lang: 'ger' })], { lang: 'de' }, 5, 100],
    ['nothing known matches nothing', [en], {}, null, null],
  ])('%s', (_name, list, s, id, score) => {
    const m = match_track(list, sig(s));
    expect(m ? [m.track.id, m.score] : [null, null]).toEqual([id, score]);
  });

  it('a signature keeps the position of its track', () => {
    expect(track_signature(en, [enForced, en])).toEqual({ lang: 'eng', title: 'Full', codec: 'subrip', forced: false, index: 1 });
    expect(track_signature(en, [enForced]).index).toBe(0);
  });
});

function playing(path = '/v/film.mkv') {
  reset_player_store();
  PlayerStore.filename.value = path.split('/').pop()!;
  PlayerStore.filePath.value = path;
}

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  toastState.value = { toast: null, seq: 0 };
});

describe('reading the track list', () => {
  it('sorts tracks into their lists with labels and external names', async () => {
    playing();
    set_track_list([
      { type: 'video', id: 1 },
      { type: 'video', id: 2, albumart: true },
      { type: 'audio', id: 1, lang: 'jpn', codec: 'aac', selected: true, channels: 6 },
      { type: 'sub', id: 1, lang: 'eng', selected: true, mainSelection: 0 },
      { type: 'sub', id: 2, lang: 'rus', selected: true, mainSelection: 1 },
      { type: 'sub', id: 3, external: true, path: '/v/Subs/Studio X/film.eng.srt', title: 'eng.srt', lang: 'eng' },
    ]);
    await read_tracks();
    const s = PlayerStore;
    expect(s.pictureTracks.value).toBe(1);
    expect(s.tracksOf.value).toBe('/v/film.mkv');
    expect(s.audioTracks.value.map((t) => [t.id, t.label, t.channels, t.selected])).toEqual([[1, '日本語', 6, true]]);
    expect(s.subTracks.value.map((t) => [t.id, t.label, t.selected, t.secondary])).toEqual([
      [1, 'English', true, false], [2, 'Русский', false, true], [3, 'Studio X · English', false, false],
    ]);
  });

  it('without main-selection the secondary subtitle is the one of secondary-sid', async () => {
    playing();
    set_track_list([{ type: 'sub', id: 1, selected: true }, { type: 'sub', id: 2, selected: true }]);
    fake.props.set('secondary-sid', '2');
    await read_tracks();
    expect(PlayerStore.subTracks.value.map((t) => [t.selected, t.secondary])).toEqual([[true, false], [false, true]]);
  });

  it('an older read that ends late is dropped', async () => {
    playing();
    set_track_list([{ type: 'sub', id: 1 }]);
    const first = read_tracks();
    set_track_list([{ type: 'sub', id: 1 }, { type: 'sub', id: 2 }]);
    const second = read_tracks();
    await Promise.all([first, second]);
    expect(PlayerStore.subTracks.value).toHaveLength(2);
  });
});

describe('the rule for one remembered choice', () => {
  const SETTLED = Number.MAX_SAFE_INTEGER;
  const en = { lang: 'en', title: 'Full', codec: 'subrip', forced: false, index: 0 };
  const list = [
    track(1, { lang: 'eng', title: 'Full', codec: 'subrip' }),
    track(2, { lang: 'rus', selected: true }),
    track(3, { lang: 'eng', title: 'Full', codec: 'subrip', secondary: true }),
  ];
  it.each<[string, 'aid' | 'sid' | 'secondary-sid', TrackChoice | null, string | null, Track[], number, string[], number]>([
    ['"no" before anything was applied sets it off for good', 'sid', 'no', null, list, 0, ['cmd set sid no'], SETTLED],
    ['"no" after something was applied keeps that', 'sid', 'no', null, list, 112, [], 112],
    ['a signature picks its best match', 'sid', en, null, list, 0, ['cmd set sid 1'], 177],
    ['a match no better than the applied one changes nothing', 'sid', en, null, list, 177, [], 177],
    ['a better match that is already selected is not set again', 'aid', { ...en, lang: 'ru', title: null, codec: null, index: 1 }, null,
      list, 0, [], 105],
    ['the secondary one as the main line leaves its role first', 'sid', { ...en, index: 2 }, null, list, 0,
      ['cmd set secondary-sid no', 'cmd set sid 3'], 177],
    ['as the secondary it is already in its role', 'secondary-sid', { ...en, index: 2 }, null, list, 0, [], 177],
    ['no match keeps nothing applied', 'sid', { ...en, lang: 'ja', title: 'Other', codec: null }, null, list, 0, [], 0],
    ['a legacy id that still exists', 'aid', null, '2', list, 0, ['cmd set aid 2'], SETTLED],
    ['a legacy id that is gone', 'aid', null, '9', list, 0, [], 0],
    ['a legacy "no"', 'sid', null, 'no', list, 0, ['cmd set sid no'], SETTLED],
    ['nothing remembered', 'sid', null, null, list, 0, [], SETTLED],
  ])('%s', async (_name, prop, remembered, legacy, tracks, applied, writes, score) => {
    expect(await restore_one(prop, remembered, legacy, tracks, applied)).toBe(score);
    expect(fake.writes('cmd set')).toEqual(writes);
  });
});

describe('choosing and restoring tracks', () => {
  const subs = [
    { type: 'sub' as const, id: 1, lang: 'rus', title: 'Full', codec: 'subrip' },
    { type: 'sub' as const, id: 2, lang: 'eng', title: 'Signs', codec: 'ass', forced: true },
    { type: 'sub' as const, id: 3, lang: 'eng', title: 'Full', codec: 'subrip' },
  ];

  it('a choice is remembered for the file and its folder and comes back on the next episode', async () => {
    playing('/v/S01E01.mkv');
    set_track_list(subs);
    await read_tracks();
    await choose_track('sub', PlayerStore.subTracks.value[2]!);
    expect(fake.writes('cmd set sid')).toEqual(['cmd set sid 3']);
    expect(toastState.value.toast?.text).toBe('Full · English');

    playing('/v/S01E02.mkv');
    set_track_list([{ type: 'sub', id: 1, lang: 'en', title: 'English', codec: 'subrip', selected: true }, ...subs.map((t) => ({ ...t, id: t.id + 1 }))]);
    await read_tracks();
    fake.log.length = 0;
    await restore_tracks();
    // lang + title + codec + position (index 2 → the new list's third) beat mpv's own pick
    expect(fake.writes('cmd set')).toEqual(['cmd set secondary-sid no', 'cmd set secondary-sub-visibility no', 'cmd set sid 4']);
  });

  it('a kept choice is the file\'s own, else its folder\'s', () => {
    const eng: TrackChoice = { lang: 'en', title: null, codec: 'ac3', forced: false, index: 0 };
    const jpn: TrackChoice = { lang: 'ja', title: null, codec: 'aac', forced: false, index: 1 };
    localTrackMemory.remember('/s/e1.mkv', 'audio', eng);
    expect(localTrackMemory.lookup('/s/e2.mkv', 'audio')).toEqual(eng);
    localTrackMemory.remember('/s/e2.mkv', 'audio', jpn);
    expect(localTrackMemory.lookup('/s/e1.mkv', 'audio')).toEqual(eng);
    expect(localTrackMemory.lookup('/s/e3.mkv', 'audio')).toEqual(jpn);
    expect(localTrackMemory.lookup('/t/e1.mkv', 'sub')).toBeNull();
  });

  it('a remembered "no" switches subtitles off even when mpv picked one', async () => {
    playing();
    localStorage.setItem('halvane.tracks', JSON.stringify({ '/v/film.mkv': { sub: 'no', ts: 1 } }));
    set_track_list([{ type: 'sub', id: 1, lang: 'eng', selected: true }]);
    await read_tracks();
    await restore_tracks();
    expect(fake.writes('cmd set sid')).toEqual(['cmd set sid no']);
  });

  it('a better external track that arrives later still wins within the window', async () => {
    playing();
    localStorage.setItem('halvane.tracks.folder', JSON.stringify({
      '/v': { sub: { lang: 'en', title: 'Studio X', codec: 'subrip', forced: false, index: 5 }, ts: 1 },
    }));
    const stop = follow_track_lists();
    set_track_list([{ type: 'sub', id: 1, lang: 'eng', codec: 'ass' }]);
    await read_tracks();
    await restore_tracks();
    expect(fake.writes('cmd set sid')).toEqual(['cmd set sid 1']);
    set_track_list([
      { type: 'sub', id: 1, lang: 'eng', codec: 'ass', selected: true },
      { type: 'sub', id: 2, external: true, path: '/v/Subs/Studio X/film.en.srt', title: 'en.srt', lang: 'en', codec: 'subrip' },
    ]);
    await read_tracks();
    await tick(10);
    expect(fake.writes('cmd set sid')).toEqual(['cmd set sid 1', 'cmd set sid 2']);
    stop();
  });

  it('legacy ids are honoured; a watch-together choice is applied like a remembered one', async () => {
    playing();
    localStorage.setItem('halvane.tracks', JSON.stringify({ '/v/film.mkv': { aid: 2, sid: 'no', ts: 1 } }));
    set_track_list([{ type: 'audio', id: 1, lang: 'jpn', selected: true }, { type: 'audio', id: 2, lang: 'eng' }]);
    await read_tracks();
    await restore_tracks();
    expect(fake.writes('cmd set aid').concat(fake.writes('cmd set sid'))).toEqual(['cmd set aid 2', 'cmd set sid no']);
    set_track_list([{ type: 'audio', id: 1, lang: 'jpn' }, { type: 'audio', id: 2, lang: 'eng', selected: true }]);
    await read_tracks();
    fake.log.length = 0;
    await restore_track_choice('audio', { lang: 'ja', title: null, codec: null, forced: false, index: 0 });
    expect(fake.writes('cmd set aid')).toEqual(['cmd set aid 1']);
  });

  it('toggle and cycle go through off and the tracks', async () => {
    playing();
    set_track_list(subs.map((t, i) => ({ ...t, selected: i === 1 })));
    await read_tracks();
    await toggle_subs();
    expect(fake.writes('cmd set sid')).toEqual(['cmd set sid no']);
    expect(toastState.value.toast?.text).toBe('Subtitles off');
    set_track_list(subs);
    await read_tracks();
    await toggle_subs();
    await cycle_subs(-1); // from none back to the last
    expect(fake.writes('cmd set sid')).toEqual(['cmd set sid no', 'cmd set sid 2', 'cmd set sid 3']);
    set_track_list([]);
    await read_tracks();
    await cycle_subs(1);
    expect(toastState.value.toast?.text).toBe('No subtitles in this file');
  });
});

describe('audio mix', () => {
  it('weights follow the heard tracks', () => {
    expect(mix_graph([1, 2, 3], [1, 3])).toBe(
      '[aid1][aid2][aid3]amix=inputs=3:normalize=0:weights=1 0 1,alimiter=limit=1:level=0[ao]',
    );
  });

  it('mixing in a track builds the graph over every audio track; off keeps the first heard', async () => {
    playing();
    set_track_list([{ type: 'audio', id: 1, selected: true }, { type: 'audio', id: 2 }, { type: 'audio', id: 3 }]);
    await read_tracks();
    await set_audio_mix(true);
    await toggle_mix_track(PlayerStore.audioTracks.value[2]!);
    expect(AudioMixStore.ticked.value).toEqual([1, 3]);
    expect(toastState.value.toast?.text).toBe('Playing together: 2');
    expect(fake.writes('set file-local-options/lavfi-complex').pop()).toContain('weights=1 0 1');
    await toggle_mix_track(PlayerStore.audioTracks.value[0]!);
    await toggle_mix_track(PlayerStore.audioTracks.value[2]!); // would leave nothing heard
    expect(AudioMixStore.ticked.value).toEqual([3]);
    fake.log.length = 0;
    await set_audio_mix(false);
    expect(fake.writes()).toEqual(['set file-local-options/lavfi-complex=', 'cmd set aid no', 'cmd set aid 3']);
    expect(AudioMixStore.multi.value).toBe(false);
  });

  it('no mix while audio is bitstreamed', async () => {
    playing();
    fake.props.set('audio-spdif', 'ac3,dts');
    await set_audio_mix(true);
    expect(toastState.value.toast?.text).toBe('Cannot mix: audio goes to the receiver (bitstream)');
    expect(AudioMixStore.multi.value).toBe(false);
  });
});
