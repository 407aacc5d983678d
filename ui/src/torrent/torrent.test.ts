import { vi } from 'vitest';

vi.mock('../native', () => import('../native/double'));

import { answers, cmds, reset_double } from '../native/double';
import { set } from '../i18n/locale';
import { HistoryStore } from '../history/prefs';
import { PlayerStore, reset_player_store } from '../player/store';
import { LinkDialogStore, PEERLESS_ADVICE_MS, swarm_advice } from './dialog_state';
import { file_display_name } from '../link/Picker';
import { load_torrent_prefs, parse_prefs, proxy_from_field, proxy_shown, proxy_valid, PASSWORD_MASK, set_proxy, split_proxy, reset_vpn_question, RouteChoiceStore, TorrentPrefsStore, default_prefs } from './prefs';
import {
  poster_candidates,
  reset_torrent_store,
  torrent_error_text,
  torrent_open_source,
  torrent_watch,
  TorrentStore,
  video_files,
  watchHooks,
  type TorrentAdded,
} from './store';
import {
  magnet_from_hash,
  reset_history_state,
  similar,
  size_text,
  to_row,
  torrent_delete,
  torrent_history_list,
  torrent_history_mark_watched,
  torrent_history_record,
  torrent_relocate_to,
  torrent_resume_point,
  within_limit,
} from './history';
import { clock, remaining_text } from '../widgets/format';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const H1 = 'a'.repeat(40);
const H2 = 'b'.repeat(40);
const url = (h: string, i: number, name: string) => `http://127.0.0.1:4000/t/${h}/${i}/${encodeURIComponent(name)}`;
function added(hash: string, names: string[]): TorrentAdded {
  return { info_hash: hash, name: 'Show', trackers: [], files: names.map((p, index) => ({ index, path: p, size: 1000, url: url(hash, index, p) })) };
}

beforeEach(() => {
  localStorage.clear();
  reset_double();
  HistoryStore.prefs.value = { enabled: true, excluded: [] };
  TorrentPrefsStore.value = default_prefs();
  reset_vpn_question();
  reset_torrent_store();
  reset_history_state();
  reset_player_store();
  set('en');
});

describe('preferences', () => {
  it('keep the defaults for what does not read', () => {
    expect(parse_prefs({ encryption: 'maybe', route: { kind: 'iface' } })).toEqual(default_prefs());
    expect(parse_prefs({ seeding: true, route: { kind: 'iface', name: 'wlan0' }, proxy: 'socks5://h:1' })).toMatchObject({
      seeding: true,
      route: { kind: 'iface', name: 'wlan0' },
      proxy: 'socks5://h:1',
    });
  });

  it.each([
    ['', true],
    ['socks5://host:1080', true],
    ['socks5://user:pw@host:65535', true],
    ['socks5://host:65536', false],
    ['socks5://host:0', false],
    ['socks5://a/b@host:1', false],
    ['http://host:1080', false],
    ['socks5://host', false],
  ])('proxy %s valid: %s', (text, ok) => expect(proxy_valid(text)).toBe(ok));
});

describe('the proxy password', () => {
  it.each([
    // kept, shown, typed, saved
    ['socks5://me:s3cret@host:1080', `socks5://me:${PASSWORD_MASK}@host:1080`, `socks5://me:${PASSWORD_MASK}@host:1081`, 'socks5://me:s3cret@host:1081'],
    ['socks5://me:s3cret@host:1080', `socks5://me:${PASSWORD_MASK}@host:1080`, 'socks5://me:new$&@host:1080', 'socks5://me:new$&@host:1080'],
    ['socks5://me@host:1080', 'socks5://me@host:1080', 'socks5://host:1080', 'socks5://host:1080'],
    ['', '', 'socks5://u:p@h:1', 'socks5://u:p@h:1'],
  ])('%s shows as %s; %s is saved as %s', (kept, shown, typed, saved) => {
    expect(proxy_shown(kept)).toBe(shown);
    expect(proxy_shown(kept)).not.toContain('s3cret');
    expect(proxy_from_field(typed, kept)).toBe(saved);
  });

  const stored = () => JSON.parse(localStorage.getItem('halvane.torrent')!).proxy as string;

  it('goes to the secret store; the settings keep the address without it', async () => {
    const kept: Record<string, string> = {};
    answers.torrent_proxy_secret_set = (a) => ((kept[a.account as string] = a.secret as string), true);
    answers.torrent_proxy_secret = (a) => kept[a.account as string] ?? null;
    await set_proxy(' socks5://me:p@ss:w0rd@proxy.lan:1080 ');
    expect(split_proxy('socks5://me:p@ss@proxy.lan:1080')).toBeNull();
    await set_proxy('socks5://me:s3cret@proxy.lan:1080');
    expect(kept).toEqual({ 'me@proxy.lan:1080': 's3cret' });
    expect(stored()).toBe('socks5://me@proxy.lan:1080');
    expect(TorrentPrefsStore.value.proxy).toBe('socks5://me:s3cret@proxy.lan:1080');
    expect(cmds('torrent_set_proxy').at(-1)).toEqual({ url: 'socks5://me:s3cret@proxy.lan:1080' });
    TorrentPrefsStore.value = default_prefs();
    load_torrent_prefs();
    await vi.waitFor(() => expect(TorrentPrefsStore.value.proxy).toBe('socks5://me:s3cret@proxy.lan:1080'));
  });

  it('stays in the settings where there is no secret store', async () => {
    answers.torrent_proxy_secret_set = () => {
      throw 'secret store: no bus';
    };
    await set_proxy('socks5://me:s3cret@proxy.lan:1080');
    expect(stored()).toBe('socks5://me:s3cret@proxy.lan:1080');
  });
});

describe('adding', () => {
  it.each([
    ['resolve_timeout', 'Nobody answered. This torrent looks like it has no seeders.'],
    ['route_missing:Wi-Fi 2', 'The connection “Wi-Fi 2” is not available right now — pick another in the torrent settings'],
    ['boom', 'Could not open the torrent: boom'],
  ])('%s reads as a message', (err, text) => expect(torrent_error_text(err)).toBe(text));

  it('asks about the VPN once per run and uses the run route', async () => {
    answers.net_interfaces = () => ({ interfaces: [{ name: 'tun0', label: 'Work VPN' }, { name: 'eth0' }], direct: 'eth0', via: 'tun0', via_vpn: true });
    answers.torrent_add = () => added(H1, ['a.mkv']);
    const first = torrent_open_source('magnet:?xt=urn:btih:' + H1);
    await vi.waitFor(() => expect(RouteChoiceStore.ask.value).toEqual({ via: 'Work VPN', direct: 'eth0' }));
    const { answer_vpn_question } = await import('./prefs');
    answer_vpn_question({ choice: 'bypass', remember: false });
    await first;
    await torrent_open_source('magnet:?xt=urn:btih:' + H1);
    expect(cmds('net_interfaces')).toHaveLength(1);
    expect(cmds('torrent_add').map((a) => (a.prefs as { route: unknown }).route)).toEqual([{ kind: 'direct' }, { kind: 'direct' }]);
    expect(cmds('torrent_set_route')).toEqual([]);
  });
});

describe('files', () => {
  it('lists videos in natural order', () => {
    const info = added(H1, ['Ep 10.mkv', 'ep 3.mkv', 'Ep 2.mkv', 'notes.txt']);
    expect(video_files(info).map((f) => f.path)).toEqual(['Ep 2.mkv', 'ep 3.mkv', 'Ep 10.mkv']);
  });

  it.each([
    [1_073_741_823, '1024 MB'],
    [1_073_741_824, '1.00 GB'],
  ])('%d bytes show as %s', (b, text) => expect(size_text(b)).toBe(text));

  it.each([
    [3700, 7300, '1:00:00 left'],
    [59, 120, '1:01 left'],
  ])('%d of %d shows %s', (p, d, text) => expect(remaining_text(p, d)).toBe(text));

  it('names files for people', () => {
    expect(file_display_name('Show/Show.S01E01.1080p.mkv')).toBe('Show S01E01 1080p');
    expect(file_display_name('.mkv')).toBe('.mkv');
    expect(clock(3600)).toBe('1:00:00');
  });

  it('samples posters inside the buffered ranges', () => {
    const got = poster_candidates([
      [0, 0.2],
      [0.5, 0.52],
    ]);
    expect(got.map((x) => Math.round(x * 1000) / 1000)).toEqual([0.06, 0.11, 0.16, 0.506]);
  });
});

describe('watching the playing file', () => {
  it('polls status and ranges, marks watched once and prefetches the next episode once', async () => {
    const info = added(H1, ['E01.mkv', 'E02.mkv']);
    torrent_history_record(info, magnet_from_hash(H1, 'Show'));
    TorrentStore.info.value = info;
    watchHooks.markWatched = torrent_history_mark_watched;
    answers.torrent_status = () => ({ state: 'live', error: null, peers: 2, peers_seen: 2, down_bps: 0, up_bps: 0, file_done: 1000, file_size: 1000, total_done: 0, total_size: 0 });
    answers.torrent_buffered = () => [[0, 1]];
    PlayerStore.duration.value = 100;
    PlayerStore.timePos.value = 98;
    const ticks: (() => void)[] = [];
    const done = vi.fn();
    torrent_watch(info.files[0]!.url, done, { every: (_ms, fn) => (ticks.push(fn), () => {}) });
    await vi.waitFor(() => expect(TorrentStore.buffered.value).toEqual([[0, 1]]));
    for (const tick of ticks) tick();
    await vi.waitFor(() => expect(cmds('torrent_status').length).toBe(2));
    await vi.waitFor(() => expect(cmds('torrent_prefetch')).toEqual([{ infoHash: H1, index: 1 }]));
    expect(torrent_history_list()[H1]!.watched).toEqual(['E01.mkv']);
    expect(done).toHaveBeenCalledTimes(1);
  });
});

describe('the advice when nobody sends', () => {
  // Status rounds of one torrent in turn (peers, peers_seen), then the
  // advice that far past the peerless start.
  it.each([
    ['nobody reached, peers seen', [[0, 3]], PEERLESS_ADVICE_MS, 'torrent.connecting_hint'],
    ['nobody reached, no peer seen', [[0, 0]], PEERLESS_ADVICE_MS, 'torrent.no_peers_hint'],
    ['nobody reached yet, too soon', [[0, 3]], PEERLESS_ADVICE_MS - 1, null],
    ['a peer reached before, now none', [[1, 1], [0, 1]], 0, 'torrent.no_one_has'],
    ['a peer connected', [[1, 1]], PEERLESS_ADVICE_MS, null],
  ] as const)('%s', async (_name, rounds, after, advice) => {
    const info = added(H1, ['E01.mkv']);
    const ticks: (() => void)[] = [];
    let round = 0;
    answers.torrent_status = () => {
      const [peers, seen] = rounds[Math.min(round++, rounds.length - 1)]!;
      return { state: 'live', error: null, peers, peers_seen: seen, down_bps: 0, up_bps: 0, file_done: 0, file_size: 1000, total_done: 0, total_size: 1000 };
    };
    torrent_watch(info.files[0]!.url, undefined, { every: (_ms, fn) => (ticks.push(fn), () => {}) });
    for (let i = 1; i < rounds.length; i++) {
      await vi.waitFor(() => expect(cmds('torrent_status').length).toBe(i));
      ticks[0]!();
    }
    await vi.waitFor(() => expect(TorrentStore.status.value?.peers).toBe(rounds[rounds.length - 1]![0]));
    const since = TorrentStore.peerlessSince.value || Date.now();
    expect(swarm_advice(since + after)).toBe(advice);
  });
});

describe('history', () => {
  it('keeps the 100 newest records and carries the watched names', () => {
    for (let i = 0; i < 101; i++) torrent_history_record(added(i.toString(16).padStart(40, '0'), ['a.mkv']), 'magnet:?x', undefined, 1000 + i);
    const all = torrent_history_list();
    expect(Object.keys(all)).toHaveLength(100);
    expect(all['0'.repeat(40)]).toBeUndefined();
    torrent_history_mark_watched(H1, 'x.mkv');
    expect(torrent_history_list()[H1]).toBeUndefined();
  });

  it.each([
    ['Show Name S02 1080p', 'show name s02 720p', true],
    ['a b c', 'a b c', false],
    ['One Two Three', 'Four Five Six', false],
  ])('%s ~ %s: %s', (a, b, want) => expect(similar(a, b)).toBe(want));

  it('rows take the record name and build a magnet', () => {
    const row = to_row({ folder: 'x [' + H1 + ']', path: '/t/x', info_hash: H1, size: 5, name: 'Disk name' }, {});
    expect(row.name).toBe('Disk name');
    expect(row.magnet).toBe(`magnet:?xt=urn:btih:${H1}&dn=Disk%20name`);
    expect(to_row({ folder: 'loose', path: '/t/loose', info_hash: null, size: 1, name: null }, {}).magnet).toBeNull();
  });

  it('finds the resume point with the latest timestamp', () => {
    localStorage.setItem(
      'halvane.positions',
      JSON.stringify({
        [`torrent:${H1}/0`]: { pos: 10, dur: 100, ts: 5, src: url(H1, 0, 'E01.mkv') },
        [`torrent:${H1}/1`]: { pos: 20, dur: 100, ts: 9, src: url(H1, 1, 'E02.mkv') },
      }),
    );
    expect(torrent_resume_point({ info_hash: H1 })).toMatchObject({ name: 'E02', index: 1, pos: 20 });
  });

  it('moves positions over to a newer release only by matching names', async () => {
    const old = added(H1, ['Show.S01E01.mkv', 'Show.S01E02.mkv']);
    torrent_history_record(old, magnet_from_hash(H1, 'Show'));
    localStorage.setItem(
      'halvane.positions',
      JSON.stringify({
        [`torrent:${H1}/0`]: { pos: 10, dur: 100, ts: 5, src: url(H1, 0, 'Show.S01E01.mkv') },
        [`torrent:${H1}/1`]: { pos: 20, dur: 100, ts: 9, src: url(H1, 1, 'Show.S01E02.mkv') },
      }),
    );
    answers.torrent_add = () => added(H2, ['Show.S01E01.mkv', 'Show.S01E02.mkv', 'Show.S01E03.mkv']);
    answers.torrent_relocate = () => null;
    const rec = torrent_history_list()[H1]!;
    await expect(torrent_relocate_to(rec, magnet_from_hash(H1))).rejects.toBe('same_torrent');
    await expect(torrent_relocate_to(rec, 'magnet:?dn=x')).rejects.toBe('no_hash');
    const done = await torrent_relocate_to(rec, magnet_from_hash(H2, 'Show'));
    expect([done.matched, done.added]).toEqual([2, 1]);
    const pos = JSON.parse(localStorage.getItem('halvane.positions')!) as Record<string, { src: string }>;
    expect(Object.keys(pos).sort()).toEqual([`torrent:${H2}/0`, `torrent:${H2}/1`]);
    expect(pos[`torrent:${H2}/1`]!.src).toBe(url(H2, 1, 'Show.S01E02.mkv'));
    expect(Object.keys(torrent_history_list())).toEqual([H2]);
  });

  it('stops when the data could not be handed over', async () => {
    torrent_history_record(added(H1, ['a.mkv']), magnet_from_hash(H1));
    localStorage.setItem('halvane.positions', JSON.stringify({ [`torrent:${H1}/0`]: { pos: 10, dur: 100, ts: 5 } }));
    answers.torrent_relocate = () => {
      throw 'disk full';
    };
    await expect(torrent_relocate_to(torrent_history_list()[H1]!, magnet_from_hash(H2))).rejects.toBe('disk full');
    expect(cmds('torrent_add')).toEqual([]);
    expect(Object.keys(JSON.parse(localStorage.getItem('halvane.positions')!))).toEqual([`torrent:${H1}/0`]);
    expect(Object.keys(torrent_history_list())).toEqual([H1]);
  });

  it.each(['nothing to move', 'target exists'])('goes on when the hand-over answers "%s"', async (answer) => {
    torrent_history_record(added(H1, ['Show.S01E01.mkv']), magnet_from_hash(H1));
    answers.torrent_relocate = () => {
      throw answer;
    };
    answers.torrent_add = () => added(H2, ['Show.S01E01.mkv', 'Show.S01E02.mkv']);
    const done = await torrent_relocate_to(torrent_history_list()[H1]!, magnet_from_hash(H2, 'Show'));
    expect(done.info.info_hash).toBe(H2);
    expect(Object.keys(torrent_history_list())).toEqual([H2]);
  });

  it('gives up on a deletion after the time limit', async () => {
    vi.useFakeTimers();
    try {
      const p = within_limit(new Promise(() => {}), 60_000);
      const seen = p.catch((e: unknown) => e);
      await vi.advanceTimersByTimeAsync(60_001);
      expect(await seen).toBe('delete_stuck');
    } finally {
      vi.useRealTimers();
    }
  });

  it('does not delete a torrent that is playing', async () => {
    PlayerStore.filename.value = 'E01.mkv';
    PlayerStore.filePath.value = url(H1, 0, 'E01.mkv');
    await torrent_delete({ folder: 'f', path: '/t/f', info_hash: H1, size: 1, name: 'x', known: null, magnet: null });
    expect(cmds('torrent_forget')).toEqual([]);
    expect(LinkDialogStore.rowBusy.value).toBeNull();
  });
});
