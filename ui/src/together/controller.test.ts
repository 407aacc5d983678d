import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clientDeps, join_room, leave_room, RoomStore } from './client';
import { PlayerStore } from '../player/store';
import {
  consent_to_room,
  controller_start,
  controllerHooks,
  correct,
  decide,
  drift_tolerance,
  hold_word,
  link_word,
  match_of,
  network_grade,
  readiness,
  same_content,
  syncPlayer,
} from './controller';
import { EMPTY_TIMELINE, type RoomContent } from './room';
import { SyncStatusStore } from './status';
import { FakeSocket, last_socket } from './test_socket';
import { wire_test_ports } from '../page/test_ports';

// Stand-ins for the page around the module.
wire_test_ports();

describe('correction decisions', () => {
  it.each([
    [50, 0.1],
    [10, 0.04],
    [200, 0.15],
    [Infinity, 0.15],
  ])('uncertainty %d ms gives a tolerance of %d s', (u, tol) => {
    expect(drift_tolerance(u)).toBeCloseTo(tol);
  });

  it.each([
    [0.5, false, 10, { kind: 'trim', speed: 0.95 }],
    [-0.5, false, 10, { kind: 'trim', speed: 1.05 }],
    [3, false, 10, { kind: 'seek' }],
    [0.03, false, 10, { kind: 'none' }],
    [0.2, true, 10, { kind: 'none' }],
    [0.3, true, 10, { kind: 'seek' }],
    [NaN, false, 10, { kind: 'none' }],
    [1.5, false, 10, { kind: 'trim', speed: 0.9 }],
  ])('drift %d, paused %s, uncertainty %d -> %j', (drift, paused, u, want) => {
    expect(decide(drift, { paused, speed: 1 }, u)).toEqual(want);
  });
});

describe('content and its match', () => {
  const file = (duration: number, hash = '', size = 0): RoomContent => ({ kind: 'file', title: 'F', duration, size, hash });
  const torrent = (hash: string, index: number): RoomContent => ({
    kind: 'torrent', magnet: '', infoHash: hash, index, file: '', title: '', duration: 0,
  });
  const h = 'ab'.repeat(20);
  it.each([
    [file(5400), { path: '/v/a.mkv', duration: 5401.5 }, 'rip'],
    [file(5400), { path: '/v/a.mkv', duration: 5403 }, 'mismatch'],
    [file(0), { path: '/v/a.mkv', duration: 5403 }, 'unknown'],
    [{ kind: 'hidden' }, { path: '/v/a.mkv', duration: 10 }, 'unknown'],
    [torrent(h.toUpperCase(), 2), { path: `http://127.0.0.1:5000/t/${h}/2/a.mkv`, duration: 10 }, 'exact'],
    [torrent(h, 3), { path: `http://127.0.0.1:5000/t/${h}/2/a.mkv`, duration: 10 }, 'mismatch'],
    [{ kind: 'url', url: 'https://Example.org/v?utm_source=x&a=1', title: '', duration: 0 }, { path: 'https://example.org/v?a=1', duration: 1 }, 'exact'],
    [file(10), null, 'unknown'],
    [file(5400, 'h1', 700), { path: '/v/a.mkv', duration: 5400, size: 700, hash: 'h1' }, 'exact'],
    [file(5400, 'h1'), { path: '/v/a.mkv', duration: 5401.5, size: 700, hash: 'h1' }, 'exact'],
    [file(5400, 'h1', 700), { path: '/v/a.mkv', duration: 5400, size: 701, hash: 'h1' }, 'rip'],
    [file(5400, 'h1', 700), { path: '/v/a.mkv', duration: 5400, size: 700, hash: 'h2' }, 'rip'],
    [file(5400, 'h1', 700), { path: '/v/a.mkv', duration: 5403, size: 700, hash: 'h2' }, 'mismatch'],
    [file(5400, '', 700), { path: '/v/a.mkv', duration: 5400, size: 700, hash: '' }, 'rip'],
  ] as const)('%j against %j is %s', (room, local, want) => {
    expect(match_of(room as RoomContent, local)).toBe(want);
  });

  it('compares content by kind', () => {
    expect(same_content(null, null)).toBe(true);
    expect(same_content(file(1, 'x'), file(2, 'x'))).toBe(true);
    expect(same_content(file(1), file(1))).toBe(false);
    expect(same_content(torrent(h, 1), torrent(h.toUpperCase(), 1))).toBe(true);
    expect(same_content({ kind: 'hidden' }, { kind: 'hidden' })).toBe(true);
    expect(same_content({ kind: 'hidden' }, file(1, 'x'))).toBe(false);
  });
});

describe('link quality', () => {
  it.each([
    [{ rtts: [20, 30], lost: 0 }, 0, null],
    [{ rtts: [200, 210, 220], lost: 0 }, 1, 'fair-net'],
    [{ rtts: [20, 30, 40], lost: 0 }, 2, 'poor-play'],
    [{ rtts: [20, 30, 40], lost: 0 }, 0, 'good'],
    [{ rtts: [20, 30, 40], lost: 2 }, 1, 'poor-net'],
    [{ rtts: [20, 30, 500], lost: 0 }, 0, 'good'],
    [{ rtts: [20, 400, 500], lost: 0 }, 0, 'poor-net'],
  ])('%j with %d stalls gives %s', (sample, stalls, want) => {
    expect(link_word(network_grade(sample), stalls)).toBe(want);
  });

  it('passes worse news at once and better news after 20 s', () => {
    let st = { word: 'poor-net' as const, pending: null, since: 0 } as Parameters<typeof hold_word>[0];
    st = hold_word(st, 'good', 1000);
    expect(st.word).toBe('poor-net');
    st = hold_word(st, 'good', 20_999);
    expect(st.word).toBe('poor-net');
    st = hold_word(st, 'good', 21_000);
    expect(st.word).toBe('good');
    st = hold_word(st, 'fair-play', 21_001);
    expect(st.word).toBe('fair-play');
    st = hold_word(st, 'fair-net', 21_002);
    expect(st.word).toBe('fair-net');
  });
});

describe('the controller in a room', () => {
  const hash = '0123456789abcdef0123456789abcdef01234567';
  let stop: () => void;
  let mono = 10_000;
  const player = {
    hasFile: false,
    path: null as string | null,
    position: 0,
    paused: false,
    speed: 1,
    opened: [] as string[],
    seeks: [] as number[],
    speeds: [] as number[],
    pauses: [] as boolean[],
  };
  const welcome = (content: RoomContent | null, members = 2) => ({
    t: 'welcome', room: 'ABC123', me: 'g', host: 'h', hostOnly: false, shareAudio: true, shareSubs: false,
    members: [{ id: 'h', name: 'Hal', ready: true, reason: '', link: '' }, { id: 'g', name: '', ready: true, reason: '', link: '' }].slice(0, members),
    waiting: [], now: 1_000_000,
    timeline: { content, tracks: null, paused: false, position: 100, speed: 1, at: 1_000_000, rev: 1, by: 'h' },
  });

  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.all = [];
    Object.assign(player, { hasFile: false, path: null, position: 0, paused: false, speed: 1, opened: [], seeks: [], speeds: [], pauses: [] });
    clientDeps.socket = (url) => new FakeSocket(url) as unknown as WebSocket;
    clientDeps.wallNow = () => 1_000_000;
    clientDeps.monoNow = () => mono;
    Object.assign(syncPlayer, {
      hasFile: () => player.hasFile,
      path: () => player.path,
      position: () => player.position,
      readPosition: async () => player.position,
      paused: () => player.paused,
      speed: () => player.speed,
      stalled: () => false,
      seeking: () => false,
      mono: () => mono,
      openUrl: async (url: string) => {
        player.opened.push(url);
      },
      seek: async (to: number) => void player.seeks.push(to),
      setSpeed: async (v: number) => {
        player.speed = v;
        player.speeds.push(v);
      },
      setPause: async (v: boolean) => void player.pauses.push(v),
    });
    localStorage.setItem('halvane.relay', 'http://127.0.0.1:9000');
    stop = controller_start();
  });
  afterEach(() => {
    leave_room();
    stop();
    vi.useRealTimers();
    localStorage.clear();
  });

  function enter(content: RoomContent | null, members = 2) {
    join_room('ABC123');
    last_socket().open();
    last_socket().deliver(welcome(content, members));
  }

  it('asks once per room before opening what the room plays', async () => {
    const url: RoomContent = { kind: 'url', url: 'https://example.org/a.mp4', title: 'A', duration: 60 };
    enter(url);
    expect(SyncStatusStore.asking.value).toEqual(url);
    expect(player.opened).toEqual([]);
    consent_to_room();
    await vi.advanceTimersByTimeAsync(0);
    expect(player.opened).toEqual(['https://example.org/a.mp4']);
    const next: RoomContent = { ...url, url: 'https://example.org/b.mp4' };
    last_socket().deliver({ t: 'timeline', ...welcome(next).timeline, rev: 2 });
    await vi.advanceTimersByTimeAsync(0);
    expect(player.opened).toEqual(['https://example.org/a.mp4', 'https://example.org/b.mp4']);
  });

  it.each([
    [{ kind: 'url', url: 'file:///etc/passwd', title: '', duration: 0 }],
    [{ kind: 'url', url: '/home/me/secret.mkv', title: '', duration: 0 }],
    [{ kind: 'torrent', magnet: `magnet:?xt=urn:btih:${'f'.repeat(40)}`, infoHash: hash, index: 0, file: '', title: '', duration: 0 }],
  ] as const)('never opens %j', async (content) => {
    enter(content as RoomContent);
    await vi.advanceTimersByTimeAsync(0);
    expect(SyncStatusStore.asking.value).toBeNull();
    expect(SyncStatusStore.failed.value).toBe(true);
    expect(player.opened).toEqual([]);
  });

  it('trims the speed when a little ahead, seeks when far, and leaves a room of one alone', async () => {
    const url: RoomContent = { kind: 'url', url: 'https://example.org/a.mp4', title: 'A', duration: 600 };
    Object.assign(player, { hasFile: true, path: 'https://example.org/a.mp4' });
    enter(url);
    await vi.advanceTimersByTimeAsync(0);
    mono += 2000;
    player.position = 100.5;
    await correct();
    expect(player.speeds).toEqual([0.95]);
    player.position = 104;
    await correct();
    expect(player.seeks).toEqual([100]);
    expect(player.speeds).toEqual([0.95, 1]);
    leave_room();
    enter(url, 1);
    await vi.advanceTimersByTimeAsync(0);
    mono += 2000;
    player.speeds = [];
    player.seeks = [];
    await correct();
    expect(player.seeks).toEqual([]);
  });

  it('does not correct a file of another length', async () => {
    const room: RoomContent = { kind: 'file', title: 'F', duration: 5400, size: 0, hash: '' };
    Object.assign(player, { hasFile: true, path: '/v/other.mkv', position: 300 });
    enter(room);
    await vi.advanceTimersByTimeAsync(0);
    mono += 2000;
    await correct();
    expect(player.seeks).toEqual([]);
    expect(RoomStore.on.value).toBe(true);
  });

  it('knows the very same file by its size and movie hash, and another rip of it by its length', async () => {
    const room: RoomContent = { kind: 'file', title: 'F', duration: 5400, size: 700, hash: 'h1' };
    let here = { hash: 'h1', size: 700 };
    Object.assign(syncPlayer, {
      isPrivate: () => false,
      title: () => 'F',
      duration: () => 5400.5,
      torrent: () => null,
      releaseHash: async () => here,
    });
    try {
      for (const [path, hashHere, want] of [['/v/same.mkv', 'h1', 'exact'], ['/v/other-rip.mkv', 'h2', 'rip']] as const) {
        here = { hash: hashHere, size: 700 };
        Object.assign(player, { hasFile: true, path });
        PlayerStore.filename.value = path.slice(3);
        PlayerStore.filePath.value = path;
        PlayerStore.duration.value = 5400.5;
        enter(room);
        await vi.advanceTimersByTimeAsync(0);
        expect(SyncStatusStore.match.value).toBe(want);
        leave_room();
      }
    } finally {
      PlayerStore.filename.value = null;
      PlayerStore.filePath.value = null;
      PlayerStore.duration.value = 0;
    }
  });
});

describe('a relay that lost the room', () => {
  it('keeps what plays here until the room has it back', async () => {
    vi.useFakeTimers();
    FakeSocket.all = [];
    clientDeps.socket = (url) => new FakeSocket(url) as unknown as WebSocket;
    clientDeps.wallNow = () => 1_000_000;
    localStorage.setItem('halvane.relay', 'http://127.0.0.1:9000');
    const opened: string[] = [];
    syncPlayer.openUrl = async (url: string) => void opened.push(url);
    const stop = controller_start();
    const url: RoomContent = { kind: 'url', url: 'https://example.org/a.mp4', title: 'A', duration: 60 };
    const welcome = (content: RoomContent | null, rev: number) => ({
      t: 'welcome', room: 'ABC123', me: 'g', host: 'h', hostOnly: false, shareAudio: true, shareSubs: false,
      members: [], waiting: [], now: 1_000_000,
      timeline: { content, tracks: null, paused: false, position: 5, speed: 1, at: 1_000_000, rev, by: 'h' },
    });
    join_room('ABC123');
    last_socket().open();
    last_socket().deliver(welcome(url, 3));
    consent_to_room();
    await vi.advanceTimersByTimeAsync(0);
    last_socket().drop();
    await vi.advanceTimersByTimeAsync(500);
    last_socket().open();
    last_socket().deliver(welcome(null, 0));
    last_socket().deliver({ t: 'timeline', ...welcome(url, 1).timeline });
    await vi.advanceTimersByTimeAsync(0);
    expect(opened).toEqual(['https://example.org/a.mp4']);
    expect(SyncStatusStore.asking.value).toBeNull();
    leave_room();
    stop();
    vi.useRealTimers();
    localStorage.clear();
  });
});

describe('opening a torrent the room plays', () => {
  const hash = '0123456789abcdef0123456789abcdef01234567';
  const info = {
    info_hash: hash,
    name: 'Show',
    trackers: [],
    files: [
      { index: 0, path: 'Show/readme.txt', size: 1, url: `http://127.0.0.1:1/t/${hash}/0/readme.txt` },
      { index: 3, path: 'Show/e02.mkv', size: 1, url: `http://127.0.0.1:1/t/${hash}/3/e02.mkv` },
    ],
  };
  it.each([
    [7, 'Show/e02.mkv', `http://127.0.0.1:1/t/${hash}/3/e02.mkv`],
    [3, '', `http://127.0.0.1:1/t/${hash}/3/e02.mkv`],
    [-1, 'Show/e09.mkv', null],
  ])('index %d, file %j opens %j', async (index, file, want) => {
    vi.useFakeTimers();
    FakeSocket.all = [];
    clientDeps.socket = (url) => new FakeSocket(url) as unknown as WebSocket;
    localStorage.setItem('halvane.relay', 'http://127.0.0.1:9000');
    const opened: string[] = [];
    const added: string[] = [];
    Object.assign(syncPlayer, {
      openUrl: async (url: string) => void opened.push(url),
      addTorrent: async (magnet: string) => (added.push(magnet), info),
      queueTorrent: async () => {},
    });
    const stop = controller_start();
    const content: RoomContent = {
      kind: 'torrent', magnet: `magnet:?xt=urn:btih:${hash}&dn=Show`, infoHash: hash, index, file, title: 'Show', duration: 0,
    };
    join_room('ABC123');
    last_socket().open();
    last_socket().deliver({
      t: 'welcome', room: 'ABC123', me: 'g', host: 'h', hostOnly: false, shareAudio: true, shareSubs: false,
      members: [], waiting: [], now: 1_000_000,
      timeline: { content, tracks: null, paused: false, position: 5, speed: 1, at: 1_000_000, rev: 1, by: 'h' },
    });
    consent_to_room();
    await vi.advanceTimersByTimeAsync(0);
    expect(added).toEqual([content.magnet]);
    expect(opened).toEqual(want ? [want] : []);
    expect(SyncStatusStore.failed.value).toBe(want === null);
    if (want === null) expect(SyncStatusStore.failedReason.value).toBe('That file is not in this torrent');
    leave_room();
    stop();
    vi.useRealTimers();
    localStorage.clear();
  });
});

describe('readiness', () => {
  it('follows the first row of the table that applies', () => {
    const file: RoomContent = { kind: 'file', title: 'F', duration: 10, size: 0, hash: '' };
    const st = SyncStatusStore;
    RoomStore.timeline.value = EMPTY_TIMELINE;
    expect(readiness()).toEqual({ ready: true, reason: '' });
    RoomStore.timeline.value = { ...EMPTY_TIMELINE, content: file };
    expect(readiness()).toEqual({ ready: false, reason: 'opening' });
    st.failed.value = true;
    expect(readiness()).toEqual({ ready: true, reason: 'failed' });
    st.unopenable.value = file;
    expect(readiness()).toEqual({ ready: true, reason: 'unopenable' });
    PlayerStore.filename.value = 'a.mkv';
    PlayerStore.filePath.value = '/v/a.mkv';
    expect(readiness()).toEqual({ ready: false, reason: 'buffering' });
    syncPlayer.path = () => '/v/a.mkv';
    controllerHooks.playbackRestart();
    expect(readiness()).toEqual({ ready: true, reason: '' });
    PlayerStore.stalled.value = true;
    expect(readiness()).toEqual({ ready: false, reason: 'buffering' });
    st.opening.value = true;
    expect(readiness()).toEqual({ ready: false, reason: 'opening' });
    st.opening.value = false;
    st.failed.value = false;
    st.unopenable.value = null;
    PlayerStore.stalled.value = false;
    PlayerStore.filename.value = null;
    RoomStore.timeline.value = EMPTY_TIMELINE;
  });
});

describe('a stalled player', () => {
  it('still takes the room pause', async () => {
    vi.useFakeTimers();
    FakeSocket.all = [];
    clientDeps.socket = (url) => new FakeSocket(url) as unknown as WebSocket;
    localStorage.setItem('halvane.relay', 'http://127.0.0.1:9000');
    let mono = 50_000;
    const pauses: boolean[] = [];
    const seeks: number[] = [];
    Object.assign(syncPlayer, {
      hasFile: () => true,
      path: () => 'https://example.org/a.mp4',
      paused: () => true,
      stalled: () => true,
      seeking: () => false,
      mono: () => mono,
      readPosition: async () => 0,
      setPause: async (v: boolean) => void pauses.push(v),
      seek: async (to: number) => void seeks.push(to),
    });
    clientDeps.monoNow = () => mono;
    const stop = controller_start();
    join_room('ABC123');
    last_socket().open();
    last_socket().deliver({
      t: 'welcome', room: 'ABC123', me: 'g', host: 'h', hostOnly: false, shareAudio: true, shareSubs: false,
      members: [{ id: 'h', name: '', ready: true, reason: '', link: '' }, { id: 'g', name: '', ready: true, reason: '', link: '' }],
      waiting: [], now: Date.now(),
      timeline: { content: { kind: 'url', url: 'https://example.org/a.mp4', title: '', duration: 60 }, tracks: null, paused: false, position: 30, speed: 1, at: Date.now(), rev: 1, by: 'h' },
    });
    await vi.advanceTimersByTimeAsync(0);
    mono += 5000;
    await correct();
    expect(pauses).toContain(false);
    expect(seeks).toEqual([]);
    leave_room();
    stop();
    vi.useRealTimers();
    localStorage.clear();
  });
});
