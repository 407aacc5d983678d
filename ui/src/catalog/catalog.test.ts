import { split_call } from '../page_state/test_native';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { error_key, quality_tags, size_text, sort_releases, voices_text, insecure_address, clean_address } from './logic';
import {
  CatalogStore as S,
  back,
  filteredOut,
  find_update,
  open_catalog,
  pick,
  poster_failed,
  poster_loaded,
  poster_url,
  search,
  set_floor,
  set_hide_dead,
  set_indexer,
  start_release,
  visibleReleases,
  catalog_hooks,
  IMAGE_CDN,
} from './store';
import type { CatalogRelease } from './types';
import { toastState } from '../player/toast';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// A native side whose answers are functions of the arguments; a function may
// return a promise to hold its answer back.
function native(answers: Record<string, (a: Record<string, unknown>) => unknown>): Call[] {
  const calls: Call[] = [];
  const hv = {
    async postMessage(message: string): Promise<unknown> {
      const { cmd, args } = split_call(message);
      const a = JSON.parse(args) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      const f = answers[cmd];
      if (!f) throw `Command ${cmd} not found`;
      const v = await f(a);
      if (v instanceof Error) throw v.message;
      return JSON.stringify(v);
    },
  };
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { hv } };
  return calls;
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const rel = (over: Partial<CatalogRelease>): CatalogRelease => ({
  title: 'R',
  tracker: '',
  size: 1,
  seeders: 1,
  peers: 0,
  quality: 1080,
  video_type: '',
  voices: [],
  seasons: [],
  magnet: '',
  torrent: '',
  created: '',
  url: '',
  ...over,
});

const item = { kind: 'movie' as const, id: 603, title: 'Матрица', original_title: 'The Matrix', year: 1999, poster: '/m.jpg', overview: '', rating: 8 };

beforeEach(() => {
  localStorage.clear();
  S.open.value = false;
  S.trending.value = [];
  S.results.value = [];
  S.query.value = '';
  S.picked.value = null;
  S.releases.value = [];
  S.releasePhase.value = 'idle';
  S.hasMeta.value = true;
  S.suggested.value = '';
  S.ownIndexer.value = '';
  S.cdnDirect.value = true;
  S.floor.value = 0;
  S.hideDead.value = false;
  S.starting.value = null;
  S.checking.value = null;
  catalog_hooks.playRelease = async () => {};
});

describe('catalog logic', () => {
  it('maps error texts to messages in order', () => {
    const cases: [string, string][] = [
      ['no_indexer', 'catalog.no_indexer'],
      ['bad_indexer', 'catalog.bad_indexer'],
      ['indexer_key', 'catalog.key_refused'],
      ['indexer_not_found', 'catalog.indexer_not_found'],
      ['indexer_unreachable', 'catalog.unreachable'],
      ['no_proxy', 'catalog.no_proxy'],
      ['insecure_proxy', 'catalog.insecure_proxy'],
      ['bad_proxy', 'catalog.bad_proxy'],
      ['http_500', 'catalog.unreachable'],
      ['Could not connect', 'catalog.failed'],
    ];
    for (const [text, key] of cases) expect([text, error_key(text)]).toEqual([text, key]);
  });

  it('writes tags, sizes and voices', () => {
    expect(quality_tags(rel({ quality: 2160, video_type: 'HDR' }))).toEqual(['4K', 'HDR']);
    expect(quality_tags(rel({ quality: 720, video_type: 'dv' }))).toEqual(['720p', 'DV']);
    expect(quality_tags(rel({ quality: 0, video_type: 'sdr' }))).toEqual([]);
    expect(size_text(1073741824)).toBe('1.00 GB');
    expect(size_text(734003200)).toBe('700 MB');
    expect(voices_text(['a', 'b', 'c', 'd', 'e'])).toBe('a, b, c +2');
    expect(voices_text(['a', 'b'])).toBe('a, b');
  });

  it('sorts by seeds and by size, stable on ties', () => {
    const a = rel({ title: 'a', seeders: 0, size: 20e9 });
    const b = rel({ title: 'b', seeders: 1, size: 2e9 });
    const c = rel({ title: 'c', seeders: 1, size: 2e9 });
    expect(sort_releases([a, b, c], 'size').map((r) => r.title)).toEqual(['b', 'c', 'a']);
    expect(sort_releases([a, b, c], 'seeders').map((r) => r.title)).toEqual(['b', 'c', 'a']);
    expect(sort_releases([a, b, c], 'quality').map((r) => r.title)).toEqual(['a', 'b', 'c']);
  });

  it('tells addresses that would send a key in the clear', () => {
    expect(insecure_address('http://192.168.1.5:9117/api')).toBe(true);
    expect(insecure_address('http://127.0.0.1:9117/api')).toBe(false);
    expect(insecure_address('http://localhost/api')).toBe(false);
    expect(insecure_address('https://idx.example/api')).toBe(false);
    expect(clean_address('  https://x/// ')).toBe('https://x');
  });
});

describe('catalog flows', () => {
  it('asks config and readiness at every opening, trending only once', async () => {
    const calls = native({
      catalog_config: () => ({ indexer: 'http://s/api', disabled: false, notice: '' }),
      catalog_ready: () => true,
      catalog_trending: () => [item],
    });
    await open_catalog();
    await open_catalog();
    expect(calls.map((c) => c.cmd)).toEqual(['catalog_config', 'catalog_ready', 'catalog_trending', 'catalog_config', 'catalog_ready']);
    expect(S.suggested.value).toBe('http://s/api');
    expect(S.phase.value).toBe('ready');
  });

  it('searches releases by the typed name when the proxy is down', async () => {
    const calls = native({
      catalog_config: () => new Error('x'),
      catalog_ready: () => false,
      catalog_indexer_key: () => 'K',
      catalog_releases: () => [rel({ magnet: 'magnet:?xt=urn:btih:a' })],
    });
    set_indexer('http://127.0.0.1:9117/api/');
    await open_catalog();
    S.query.value = ' Film ';
    await search();
    const r = calls.find((c) => c.cmd === 'catalog_releases')!;
    expect(r.args).toEqual({ base: 'http://127.0.0.1:9117/api', key: 'K', title: 'Film', originalTitle: 'Film', year: null, season: null });
    expect(S.releases.value.length).toBe(1);
  });

  it('keeps the key from an indexer the user did not choose', async () => {
    const calls = native({ catalog_details: () => new Error('no'), catalog_indexer_key: () => 'K', catalog_releases: () => [] });
    S.suggested.value = 'http://suggested/api';
    await pick(item);
    expect(calls.map((c) => c.cmd)).toEqual(['catalog_details', 'catalog_releases']);
    expect(calls[1]!.args.key).toBe('');
    expect(calls[1]!.args.base).toBe('http://suggested/api');
    expect(S.releasePhase.value).toBe('ready');
  });

  it('shows only the newest search answer', async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const pending = [first, second];
    native({ catalog_search: () => pending.shift()!.promise });
    S.query.value = 'mat';
    const a = search();
    S.query.value = 'matrix';
    const b = search();
    second.resolve([{ ...item, title: 'newer' }]);
    await b;
    first.resolve([{ ...item, title: 'older' }]);
    await a;
    expect(S.results.value.map((i) => i.title)).toEqual(['newer']);
  });

  it('drops a release answer that arrives after going back', async () => {
    const held = deferred<unknown>();
    native({ catalog_details: () => ({ ...item, seasons: [1, 2], runtime: 136, genres: [] }), catalog_indexer_key: () => '', catalog_releases: () => held.promise });
    S.ownIndexer.value = 'http://127.0.0.1:1/api';
    const p = pick(item);
    await vi.waitFor(() => expect(S.releasePhase.value).toBe('loading'));
    back();
    held.resolve([rel({ magnet: 'm' })]);
    await p;
    expect(S.releases.value).toEqual([]);
    expect(S.releasePhase.value).toBe('idle');
  });

  it('filters by floor and seeds and counts what it hid', () => {
    S.releases.value = [
      rel({ title: 'uhd dead', quality: 2160, seeders: 0 }),
      rel({ title: '720', quality: 720, seeders: 50 }),
      rel({ title: 'ok', quality: 1080, seeders: 3 }),
    ];
    set_floor(1080);
    set_hide_dead(true);
    expect(visibleReleases.value.map((r) => r.title)).toEqual(['ok']);
    expect(filteredOut.value).toBe(2);
    expect(localStorage.getItem('halvane.releaseFloor')).toBe('1080');
    set_floor(0);
    expect(localStorage.getItem('halvane.releaseFloor')).toBeNull();
  });

  it('falls back to the proxy for posters after three failures in a row', () => {
    expect(poster_url('/p.jpg')).toBe(`${IMAGE_CDN}/w342/p.jpg`);
    poster_failed();
    poster_failed();
    poster_loaded();
    poster_failed();
    poster_failed();
    expect(S.cdnDirect.value).toBe(true);
    poster_failed();
    expect(S.cdnDirect.value).toBe(false);
    expect(localStorage.getItem('halvane.tmdbCdn')).toBe('blocked');
    expect(poster_url('/p.jpg')).toMatch(/\/img\/w342\/p\.jpg$/);
  });

  it('starts a release from its magnet when the .torrent download fails', async () => {
    const played: string[] = [];
    catalog_hooks.playRelease = async (s) => {
      played.push(s);
    };
    native({ catalog_torrent: () => new Error('indexer_unreachable') });
    S.open.value = true;
    await start_release(rel({ torrent: 'http://t/1', magnet: 'magnet:?xt=urn:btih:m' }));
    expect(played).toEqual(['magnet:?xt=urn:btih:m']);
    expect(S.open.value).toBe(false);

    S.open.value = true;
    await start_release(rel({ torrent: 'http://t/2' }));
    expect(played.length).toBe(1);
    expect(toastState.value.toast?.text).toBe('Could not fetch the release’s torrent');
    expect(toastState.value.toast?.sub).toBe('The service is not answering');
    expect(S.open.value).toBe(true);

    native({ catalog_torrent: () => ({ magnet: null, info_hash: 'ab', name: null }) });
    await start_release(rel({ title: 'A & B', torrent: 'http://t/3' }));
    expect(played[1]).toBe('magnet:?xt=urn:btih:ab&dn=A%20%26%20B');
  });

  it('checks a kept torrent for an update only with an origin', async () => {
    const calls = native({ catalog_find_update: () => null, catalog_indexer_key: () => '' });
    expect(await find_update({ infoHash: 'h', origin: null })).toEqual({ kind: 'manual' });
    expect(calls.length).toBe(0);
    S.ownIndexer.value = 'http://127.0.0.1:1/api';
    const origin = { url: 'u', title: 'T', original: 'O', year: 2020, season: 2, quality: 1080, release: 'R' };
    expect(await find_update({ infoHash: 'h', origin })).toEqual({ kind: 'none' });
    expect(calls.find((c) => c.cmd === 'catalog_find_update')!.args).toMatchObject({ knownUrl: 'u', knownHash: 'h', knownName: 'R', knownQuality: 1080, season: 2 });
  });
});
