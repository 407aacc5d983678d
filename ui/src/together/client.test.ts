import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { format_room_code, invite_link, normalise_room_code, take_launch_link } from './address';
import {
  clientDeps,
  join_room,
  hold_own_change,
  leave_room,
  network_sample,
  own_change_pending,
  on_room_change,
  on_room_timeline,
  publish_playback,
  publish_track,
  RoomStore,
} from './client';
import { content_problem, magnet_hashes, type RoomTimeline } from './room';
import { FakeSocket, last_socket as last } from './test_socket';

const member = (id: string, name = id) => ({ id, name, ready: true, reason: '', link: '' });
const tl = (over: Partial<RoomTimeline> = {}): RoomTimeline => ({
  content: { kind: 'url', url: 'https://example.org/v', title: 'V', duration: 60 },
  tracks: null,
  paused: false,
  position: 10,
  speed: 1,
  at: 1_000_000,
  rev: 1,
  by: 'h',
  ...over,
});
const welcome = (over: Record<string, unknown> = {}) => ({
  t: 'welcome',
  room: 'ABC123',
  me: 'g',
  host: 'h',
  hostOnly: false,
  shareAudio: true,
  shareSubs: false,
  members: [member('h'), member('g')],
  waiting: [],
  now: 1_000_000,
  timeline: tl(),
  ...over,
});

function joined(code: string | null = null, over: Record<string, unknown> = {}): FakeSocket {
  join_room(code);
  const ws = last();
  ws.open();
  ws.deliver(welcome(over));
  return ws;
}

describe('room codes and links', () => {
  it.each([
    [' abc-1lo ', 'ABC110'],
    ['abcd', ''],
    ['ABCU12', ''],
    ['xyz_98.7', 'XYZ987'],
  ])('normalises %j to %j', (typed, code) => {
    expect(normalise_room_code(typed)).toBe(code);
  });

  it('formats a code with a dash', () => {
    expect(format_room_code('ABC123')).toBe('ABC-123');
    expect(format_room_code('AB')).toBe('AB');
  });

  it('builds the invite link from the relay address', () => {
    expect(invite_link('wss://relay.example.org/sub/', 'ABC123')).toBe('https://relay.example.org/sub/j/ABC123');
    expect(invite_link('ws://127.0.0.1:9000', 'ABC123')).toBe('http://127.0.0.1:9000/j/ABC123');
    expect(invite_link('relay.example.org', 'ABC123')).toBe('https://relay.example.org/j/ABC123');
    expect(invite_link('', 'ABC123')).toBeNull();
  });

  it.each([
    [['HALVANE://Join//abc-1lo?x=1'], { code: 'ABC110' }],
    [['halvane://join/'], null],
    [['halvane://open/ABC123'], null],
    [['halvane://join/ABC123', 'magnet:?xt=urn:btih:aa'], { code: 'ABC123' }],
    [['magnet:?xt=urn:btih:aa', 'halvane://join/ABC123'], { magnet: 'magnet:?xt=urn:btih:aa' }],
    [['halvane://join/AB%2DC123'], { code: 'ABC123' }],
    [[42, 'file:///etc/passwd'], null],
  ])('launch links %j give %j', (urls, want) => {
    expect(take_launch_link(urls)).toEqual(want);
  });
});

describe('what a member shares is checked', () => {
  const hash = '0123456789abcdef0123456789abcdef01234567';
  it.each([
    [{ kind: 'torrent', magnet: `magnet:?xt=urn:btih:${hash}&dn=x`, infoHash: hash, index: 0, file: '', title: '', duration: 0 }, null],
    [{ kind: 'torrent', magnet: `magnet:?xt=urn:btih:${hash.toUpperCase()}`, infoHash: hash, index: 0, file: '', title: '', duration: 0 }, null],
    [{ kind: 'torrent', magnet: `magnet:?xt=urn:btih:${'f'.repeat(40)}`, infoHash: hash, index: 0, file: '', title: '', duration: 0 }, 'magnet does not match its info hash'],
    [{ kind: 'torrent', magnet: `/etc/passwd?xt=urn:btih:${hash}`, infoHash: hash, index: 0, file: '', title: '', duration: 0 }, 'magnet does not match its info hash'],
    [{ kind: 'url', url: 'https://example.org/a.mp4', title: '', duration: 0 }, null],
    [{ kind: 'url', url: 'file:///home/user/a.mp4', title: '', duration: 0 }, 'only http and https links are opened'],
    [{ kind: 'url', url: '/home/user/a.mp4', title: '', duration: 0 }, 'not a link'],
  ] as const)('%j -> %j', (content, problem) => {
    expect(content_problem(content as never)).toBe(problem);
  });

  it('reads base32 info hashes of a magnet', () => {
    // 20 zero bytes in base32
    expect(magnet_hashes(`magnet:?xt=urn:btih:${'A'.repeat(32)}`)).toEqual(['0'.repeat(40)]);
  });
});

describe('the relay client', () => {
  let wall = 1_000_000;
  let mono = 0;
  beforeEach(() => {
    vi.useFakeTimers();
    FakeSocket.all = [];
    wall = 1_000_000;
    mono = 0;
    clientDeps.socket = (url) => new FakeSocket(url) as unknown as WebSocket;
    clientDeps.wallNow = () => wall;
    clientDeps.monoNow = () => mono;
    localStorage.setItem('halvane.relay', 'http://127.0.0.1:9000');
    localStorage.setItem('halvane.syncName', 'Ann');
    on_room_timeline(() => {});
    on_room_change(() => {});
  });
  afterEach(() => {
    leave_room();
    vi.useRealTimers();
    localStorage.clear();
  });

  it('refuses a bad code and an unusable relay before connecting', () => {
    join_room('ABCU');
    expect(RoomStore.error.value).toBe('bad_message');
    localStorage.setItem('halvane.relay', 'http://relay.example.org');
    join_room(null);
    expect(RoomStore.error.value).toBe('no_relay');
    localStorage.removeItem('halvane.relay');
    join_room(null);
    expect(RoomStore.error.value).toBe('no_relay');
    expect(FakeSocket.all).toHaveLength(0);
    expect(RoomStore.phase.value).toBe('off');
  });

  it('says hello, joins on welcome and reports readiness', () => {
    join_room(null);
    expect(RoomStore.phase.value).toBe('connecting');
    const ws = last();
    expect(ws.url).toBe('ws://127.0.0.1:9000/ws');
    ws.open();
    expect(ws.of('hello')).toEqual([{ t: 'hello', ver: 1, room: '', name: 'Ann' }]);
    ws.deliver(welcome());
    expect(RoomStore.on.value).toBe(true);
    expect(RoomStore.room.value).toBe('ABC123');
    expect(RoomStore.isHost.value).toBe(false);
    expect(ws.of('ready')).toEqual([{ t: 'ready', ready: false, reason: '', link: '' }]);
  });

  it('a creator that loses its socket asks for its own room again', () => {
    const ws = joined(null, { me: 'h' });
    ws.drop();
    expect(RoomStore.phase.value).toBe('connecting');
    vi.advanceTimersByTime(500);
    const again = last();
    expect(again).not.toBe(ws);
    again.open();
    expect(again.of('hello')[0]).toMatchObject({ room: 'ABC123' });
  });

  it('keeps reconnecting and says unreachable after the sixth failure', () => {
    join_room('ABC123');
    const delays = [500, 1000, 2000, 4000, 8000, 15000, 15000];
    for (const d of delays) {
      last().drop();
      vi.advanceTimersByTime(d - 1);
      const before = FakeSocket.all.length;
      vi.advanceTimersByTime(1);
      expect(FakeSocket.all.length).toBe(before + 1);
    }
    expect(RoomStore.error.value).toBe('unreachable');
    expect(RoomStore.phase.value).toBe('connecting');
  });

  it('takes timelines by revision and ignores a late socket', () => {
    const seen: [number, boolean][] = [];
    on_room_timeline((t, mine) => seen.push([t.rev, mine]));
    const ws = joined('ABC123');
    ws.deliver({ t: 'timeline', ...tl({ rev: 5 }) });
    ws.deliver({ t: 'timeline', ...tl({ rev: 4, position: 99 }) });
    ws.deliver({ t: 'timeline', ...tl({ rev: 5, position: 20, by: 'g' }) });
    expect(RoomStore.timeline.value.position).toBe(20);
    expect(seen).toEqual([[1, false], [5, false], [5, true]]);
    ws.drop();
    vi.advanceTimersByTime(500);
    ws.deliver({ t: 'timeline', ...tl({ rev: 9 }) });
    expect(RoomStore.timeline.value.rev).toBe(5);
  });

  it('publishes only when allowed to drive', () => {
    const ws = joined('ABC123', { hostOnly: true });
    publish_track('audio', { lang: 'en', title: null, codec: 'aac', forced: false, index: 1 });
    expect(RoomStore.error.value).toBe('not_allowed');
    expect(ws.of('timeline')).toHaveLength(0);
    ws.deliver({ t: 'members', members: [member('h'), member('g')], host: 'h', waiting: [], hostOnly: false, shareAudio: true, shareSubs: false });
    wall += 2000;
    publish_playback(true, 42, 1);
    expect(ws.of('timeline')).toEqual([
      { t: 'timeline', timeline: { content: tl().content, tracks: null, paused: true, position: 42, speed: 1, at: 1_002_000, rev: 1, by: 'g' } },
    ]);
    expect(RoomStore.timeline.value.position).toBe(42);
  });

  it('holds the corrections off from the start of an own change until its echo', () => {
    hold_own_change();
    // not in a room: nothing to hold
    expect(own_change_pending()).toBe(false);
    const ws = joined('ABC123');
    hold_own_change();
    expect(own_change_pending()).toBe(true);
    mono += 1400;
    publish_playback(false, 12, 1);
    mono += 1400;
    expect(own_change_pending()).toBe(true);
    ws.deliver({ t: 'timeline', ...tl({ position: 12, rev: 2, by: 'g' }) });
    expect(own_change_pending()).toBe(false);
    hold_own_change();
    mono += 1500;
    expect(own_change_pending()).toBe(false);
  });

  it('sends its last timeline again to a relay that lost the room', () => {
    const ws = joined('ABC123');
    publish_playback(false, 30, 1);
    ws.drop();
    vi.advanceTimersByTime(500);
    const again = last();
    again.open();
    again.deliver(welcome({ timeline: { ...tl(), content: null, rev: 0 } }));
    expect(again.of('timeline')).toHaveLength(1);
    expect((again.of('timeline')[0]!.timeline as RoomTimeline).position).toBe(30);
  });

  it('a refusal while joining ends the attempt, while joined it is only shown', () => {
    join_room('ABC123');
    last().open();
    last().deliver({ t: 'error', code: 'no_room', message: 'gone' });
    expect(RoomStore.phase.value).toBe('off');
    expect(RoomStore.error.value).toBe('no_room');
    const ws = joined('ABC123');
    ws.deliver({ t: 'error', code: 'strange', message: '' });
    expect(RoomStore.on.value).toBe(true);
    expect(RoomStore.error.value).toBe('bad_message');
  });

  it('pings fast, then slowly; counts unanswered pings as lost', () => {
    const ws = joined('ABC123');
    for (let i = 0; i < 8; i++) {
      vi.advanceTimersByTime(500);
      wall += 500;
    }
    expect(ws.of('ping')).toHaveLength(8);
    vi.advanceTimersByTime(9999);
    expect(ws.of('ping')).toHaveLength(8);
    vi.advanceTimersByTime(1);
    expect(ws.of('ping')).toHaveLength(9);
    const answered = ws.of('ping')[8]!.c as number;
    wall = answered + 40;
    ws.deliver({ t: 'pong', c: answered, s: answered + 20 });
    expect(network_sample()).toEqual({ rtts: [40], lost: 0 });
    wall += 5000;
    expect(network_sample()).toEqual({ rtts: [40], lost: 7 });
  });

  it('turns pongs into a clock offset, an uncertainty and network figures', () => {
    const ws = joined('ABC123');
    const rtts = [40, 20, 100, 30];
    for (const rtt of rtts) {
      vi.advanceTimersByTime(500);
      const c0 = ws.of('ping').at(-1)!.c as number;
      wall = c0 + rtt;
      ws.deliver({ t: 'pong', c: c0, s: c0 + rtt / 2 + 250 });
    }
    expect(RoomStore.uncertainty.value).toBe(10);
    expect(RoomStore.net.value).toEqual({ rtt: 20, spread: 20 });
    expect(network_sample().rtts).toEqual(rtts);
  });

  it('derives membership events by the first rule that applies', () => {
    const ws = joined('ABC123');
    const members = (list: unknown[], host = 'h') =>
      ws.deliver({ t: 'members', members: list, host, waiting: [], hostOnly: false, shareAudio: true, shareSubs: false });
    members([member('h', 'Hal'), member('g'), member('x', 'Xena')]);
    expect(RoomStore.event.value).toMatchObject({ kind: 'joined', name: 'Xena' });
    members([member('g'), member('x', 'Xena'), member('y', 'Yan')], 'x');
    expect(RoomStore.event.value).toMatchObject({ kind: 'joined', name: 'Yan' });
    members([member('g'), member('x', 'Xena')], 'x');
    expect(RoomStore.event.value).toMatchObject({ kind: 'left', name: 'Yan' });
    members([member('g'), member('x', 'Xena')], 'g');
    expect(RoomStore.event.value).toMatchObject({ kind: 'host' });
  });

  it('leaving says bye and resets the store', () => {
    const changed = vi.fn();
    on_room_change(changed);
    const ws = joined('ABC123');
    leave_room();
    expect(ws.of('bye')).toHaveLength(1);
    expect(RoomStore.phase.value).toBe('off');
    expect(RoomStore.room.value).toBe('');
    // the quiet leave of the join, the welcome and the leave
    expect(changed).toHaveBeenCalledTimes(3);
    ws.drop();
    vi.advanceTimersByTime(20_000);
    expect(FakeSocket.all).toHaveLength(1);
  });
});
