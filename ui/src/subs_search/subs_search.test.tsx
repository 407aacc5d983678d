import { vi } from 'vitest';

vi.mock('../native', async (importOriginal) => {
  const real = await importOriginal<typeof import('../native')>();
  const kit = await import('../playback/testkit');
  return { ...real, invoke: kit.fakeInvoke };
});

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { fake, tick, track } from '../playback/testkit';
import { PlayerStore, reset_player_store } from '../player/store';
import { toastState } from '../player/toast';
import { set as set_locale } from '../i18n/locale';
import { dialogs, open_subtitle_search as open_from_menu } from '../menus/dialogs';
import { ops } from '../ops/ops';
import { SubtitleSearchPanel } from './Panel';
import {
  download_subtitle,
  fps_offer_for,
  open_subtitle_search,
  remove_subtitle,
  sign_in,
  SubtitleSearchStore as S,
  type SubtitleResult,
} from './store';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const hit = (id: number, extra: Partial<SubtitleResult> = {}): SubtitleResult => ({
  file_id: id, file_name: `${id}.srt`, language: 'en', release: `Release ${id}`, movie: 'Clip', year: 2020, parent: '',
  season: null, episode: null, downloads: 10, hash_match: false, hearing_impaired: false, from_trusted: false,
  ai_translated: false, fps: 25, ...extra,
});

const signedOut = {
  signed_in: false, username: null, remembered_password: false, allowed_downloads: null, remaining_downloads: null,
  level: null, keychain_failed: false,
};

function playing(path: string): void {
  PlayerStore.filename.value = path.split('/').pop()!;
  PlayerStore.filePath.value = path;
}

let calls: { cmd: string; args: Record<string, unknown> }[] = [];
function answer(cmd: string, fn: (a: Record<string, unknown>) => unknown): void {
  fake.answers.set(cmd, (a) => {
    calls.push({ cmd, args: a });
    return fn(a);
  });
}

beforeEach(() => {
  fake.reset();
  reset_player_store();
  calls = [];
  localStorage.clear();
  set_locale('en');
  S.open.value = false;
  S.account.value = null;
  S.quota.value = null;
  answer('subs_account', () => signedOut);
  fake.props.set('slang', 'ger,en');
  fake.props.set('container-fps', 23.976);
});

describe('the subtitle search', () => {
  it('searches a local file at once by its hash, with the service form of the language', async () => {
    playing('/films/Show.S01E02.mkv');
    answer('subs_search', () => ({ items: [hit(1, { hash_match: true })], match_kind: 'hash', hash_tried: true, hash_blocked: false }));
    await open_subtitle_search('main');
    expect(S.open.value).toBe(true);
    expect(S.langPrefs.value).toEqual(['de', 'en']);
    expect(S.query.value).toBe('Show');
    const search = calls.find((c) => c.cmd === 'subs_search')!;
    expect(search.args).toEqual({ path: '/films/Show.S01E02.mkv', query: 'Show', languages: 'de', season: 1, episode: 2 });
    expect(S.matchKind.value).toBe('hash');
    expect(calls.some((c) => c.cmd === 'subs_account' && c.args.refresh === true)).toBe(true);
  });

  it('a link opens the panel without searching; a missing key says so', async () => {
    playing('https://example.com/watch?v=1');
    await open_subtitle_search();
    expect(calls.some((c) => c.cmd === 'subs_search')).toBe(false);
    answer('subs_search', () => {
      throw 'no API key';
    });
    S.lang.value = 'zh';
    const { search_subtitles } = await import('./store');
    await search_subtitles();
    expect(calls.find((c) => c.cmd === 'subs_search')!.args.languages).toBe('zh-cn,zh-tw');
    expect(S.error.value?.key).toBe('subs.no_key');
    expect(S.hits.value).toBeNull();
  });

  it('without a key the panel names the file the key goes in, in every language', async () => {
    const root = document.createElement('div');
    document.body.appendChild(root);
    playing('/films/Movie.mkv');
    const file = '/home/anna/.local/share/app.halvane/opensubtitles.key';
    answer('subs_search', () => {
      throw 'no API key';
    });
    answer('subs_key_file', () => file);
    await act(async () => {
      render(<SubtitleSearchPanel />, root);
    });
    await act(async () => {
      open_from_menu();
      await tick(10);
    });
    expect(root.querySelector('.subs-error')?.textContent).toBe('Unavailable: no OpenSubtitles API key is set');
    const where = () => root.querySelector('.subs-key-where')?.textContent;
    expect(where()).toBe(`Save your OpenSubtitles API key in this file, then search again: ${file}`);
    await act(async () => set_locale('ru'));
    expect(where()).toBe(`Сохраните свой API-ключ OpenSubtitles в этом файле и повторите поиск: ${file}`);
    await act(async () => set_locale('zh'));
    expect(where()).toBe(`请将您的 OpenSubtitles API 密钥保存到此文件，然后重新搜索：${file}`);
    // Any other failure says nothing about the key.
    answer('subs_search', () => {
      throw '503: down';
    });
    const { search_subtitles } = await import('./store');
    await act(async () => {
      await search_subtitles();
    });
    expect(where()).toBeUndefined();
    render(null, root);
    root.remove();
  });

  it('a download loads the file as a track, remembers it and offers the frame-rate fit', async () => {
    playing('/films/Movie.mkv');
    answer('subs_search', () => ({ items: [], match_kind: 'hash', hash_tried: true, hash_blocked: false }));
    await open_subtitle_search();
    answer('subs_download', () => ({ path: '/films/Movie.en.srt', remaining: 4, reset: '23 hours' }));
    await download_subtitle(hit(5, { fps: 25 }));
    expect(calls.find((c) => c.cmd === 'subs_download')!.args).toEqual({ fileId: 5, videoPath: '/films/Movie.mkv', language: 'en' });
    expect(fake.writes('cmd sub-add')).toEqual(['cmd sub-add /films/Movie.en.srt select']);
    expect(S.quota.value).toEqual({ remaining: 4, reset: '23 hours' });
    expect(JSON.parse(localStorage.getItem('halvane.subs') ?? '[]')).toEqual(['/films/Movie.en.srt']);
    expect(S.fpsOffer.value?.subFps).toBe(25);
    expect(S.open.value).toBe(true);
    expect(fps_offer_for(hit(6, { fps: 23.976 }))).toBeNull();
  });

  it('a spent quota shows its reset time and opens the sign-in form when signed out', async () => {
    playing('/films/Movie.mkv');
    answer('subs_search', () => ({ items: [], match_kind: 'hash', hash_tried: true, hash_blocked: false }));
    await open_subtitle_search();
    await tick();
    answer('subs_download', () => {
      throw JSON.stringify({ kind: 'quota', message: '406: spent', reset: '5 hours' });
    });
    await download_subtitle(hit(5));
    expect(S.error.value).toEqual({ key: 'subs.quota_spent_reset', values: { time: '5 hours' } });
    expect(S.authOpen.value).toBe(true);
    answer('subs_download', () => {
      throw JSON.stringify({ kind: 'other', message: '500: broken', reset: null });
    });
    await download_subtitle(hit(5));
    expect(S.error.value).toEqual({ key: 'subs.download_failed_hint', values: { reason: '500: broken' } });
  });

  it('signs in with the trimmed name and clears the password', async () => {
    answer('subs_login', (a) => ({ ...signedOut, signed_in: true, username: a.username }));
    S.user.value = ' ann ';
    S.pass.value = 'secret';
    S.remember.value = true;
    S.authOpen.value = true;
    await sign_in();
    expect(calls.find((c) => c.cmd === 'subs_login')!.args).toEqual({ username: 'ann', password: 'secret', rememberPassword: true });
    expect(S.pass.value).toBe('');
    expect(S.authOpen.value).toBe(false);
    answer('subs_login', () => {
      throw '401: Invalid credentials';
    });
    S.pass.value = 'x';
    await sign_in();
    expect(S.authError.value).toEqual({ key: 'subs.sign_in_failed', values: { reason: '401: Invalid credentials' } });
  });

  it('removing a track deletes only a file the program downloaded', async () => {
    localStorage.setItem('halvane.subs', JSON.stringify(['/f/a.en.srt']));
    answer('subs_delete_file', () => null);
    fake.props.set('track-list/count', 0);
    await remove_subtitle(track(3, { external: true, path: '/f/a.en.srt' }));
    expect(calls.filter((c) => c.cmd === 'subs_delete_file').map((c) => c.args.path)).toEqual(['/f/a.en.srt']);
    expect(toastState.value.toast?.text).toBe('Subtitles removed and the file deleted');
    await remove_subtitle(track(4, { external: true, path: '/f/mine.srt' }));
    expect(calls.filter((c) => c.cmd === 'subs_delete_file')).toHaveLength(1);
    expect(toastState.value.toast?.text).toBe('Subtitles removed');
  });

  it('the panel lists the results with their badges and follows the language', async () => {
    const root = document.createElement('div');
    document.body.appendChild(root);
    playing('/films/Movie.mkv');
    answer('subs_search', () => ({
      items: [hit(1, { hash_match: true, downloads: 9 }), hit(2, { ai_translated: true, fps: 30 })],
      match_kind: 'hash', hash_tried: true, hash_blocked: false,
    }));
    await act(async () => {
      render(<SubtitleSearchPanel />, root);
    });
    // The menus reach the panel through their own module.
    expect(dialogs.subtitleSearch).not.toBe(undefined);
    await act(async () => {
      open_from_menu();
      await tick(10);
    });
    expect(root.querySelector('h2')?.textContent).toBe('Find subtitles');
    expect([...root.querySelectorAll('.subs-release')].map((e) => e.textContent)).toEqual(['Release 1', 'Release 2']);
    expect(root.querySelector('.subs-status')?.textContent).toBe('Matched by the file itself — same release, the timing fits as is.');
    expect(root.querySelector('.subs-badge.hash')?.textContent).toBe('exact match');
    expect(root.querySelector('.subs-badge.warn')?.textContent).toBe('machine translated');
    expect(root.querySelector('.subs-fps.off')).not.toBeNull();
    expect([...root.querySelectorAll('.subs-lang')].map((e) => e.textContent)).toEqual(['Deutsch', 'English', 'Any']);
    await act(async () => set_locale('ru'));
    expect(root.querySelector('h2')?.textContent).toBe('Поиск субтитров');
    expect(root.querySelector('.subs-download')?.textContent).toBe('Скачать');
    expect(ops.openSubtitleSearch).not.toBe(undefined);
    render(null, root);
    root.remove();
  });
});
