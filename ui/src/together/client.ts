// The client of the watch-together relay: the room store the screens read,
// the socket with its reconnects, the clock offset to the relay and the
// operations through which the player and the controller publish changes.
import { batch, computed, signal } from '@preact/signals';
import { normalise_room_code, read_relay_address, read_sync_name, relay_socket_url } from './address';
import {
  EMPTY_TIMELINE,
  bool,
  is_obj,
  num,
  position_at,
  read_ids,
  read_members,
  read_timeline,
  str,
  type RoomContent,
  type RoomMember,
  type RoomTimeline,
  type TrackChoice,
} from './room';

export type Phase = 'off' | 'connecting' | 'joined';
export type ShareKind = 'audio' | 'sub';

export interface RoomEvent {
  kind: 'joined' | 'left' | 'host';
  name: string;
  at: number;
}

export interface NetStats {
  rtt: number;
  spread: number;
}

const RELAY_CODES = ['no_room', 'room_full', 'busy', 'rate_limited', 'bad_message', 'bad_version', 'not_allowed'];
const RECONNECT_MS = [500, 1000, 2000, 4000, 8000, 15000];
const FAST_PINGS = 8;
const OWN_CHANGE_MS = 1500;
const LOST_AFTER_MS = 5000;
const KEPT = 8;

function createRoomStore() {
  const s = {
    phase: signal<Phase>('off'),
    room: signal(''),
    me: signal(''),
    host: signal(''),
    hostOnly: signal(false),
    shareAudio: signal(true),
    shareSubs: signal(false),
    members: signal<RoomMember[]>([]),
    waiting: signal<string[]>([]),
    timeline: signal<RoomTimeline>(EMPTY_TIMELINE),
    error: signal<string | null>(null),
    uncertainty: signal(Infinity),
    net: signal<NetStats | null>(null),
    link: signal<string | null>(null),
    event: signal<RoomEvent | null>(null),
  };
  const on = computed(() => s.phase.value === 'joined');
  return {
    ...s,
    on,
    waitingFor: computed(() => s.members.value.filter((m) => s.waiting.value.includes(m.id))),
    mayDrive: computed(() => on.value && (!s.hostOnly.value || s.me.value === s.host.value)),
    isHost: computed(() => on.value && s.me.value === s.host.value),
    shares: (kind: ShareKind): boolean => (kind === 'audio' ? s.shareAudio.value : s.shareSubs.value),
  };
}

export const RoomStore = createRoomStore();

function reset_store(keepError: boolean): void {
  const s = RoomStore;
  batch(() => {
    s.phase.value = 'off';
    s.room.value = '';
    s.me.value = '';
    s.host.value = '';
    s.hostOnly.value = false;
    s.shareAudio.value = true;
    s.shareSubs.value = false;
    s.members.value = [];
    s.waiting.value = [];
    s.timeline.value = EMPTY_TIMELINE;
    if (!keepError) s.error.value = null;
    s.uncertainty.value = Infinity;
    s.net.value = null;
    s.link.value = null;
    s.event.value = null;
  });
}

// What the client needs of the page; tests hand in their own socket.
export const clientDeps = {
  socket: (url: string): WebSocket => new WebSocket(url),
  wallNow: (): number => Date.now(),
  monoNow: (): number => performance.now(),
};

interface Sample {
  rtt: number;
  offset: number;
}

interface SentPing {
  c: number;
  answered: boolean;
}

const c = {
  socket: null as WebSocket | null,
  url: '',
  requested: '',
  wanted: false,
  attempt: 0,
  pingsSent: 0,
  samples: [] as Sample[],
  pings: [] as SentPing[],
  offset: 0,
  ready: false,
  reason: '',
  linkText: '',
  ownUntil: 0,
  lastSent: null as RoomTimeline | null,
  reconnectTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  pingTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};

const callbacks = {
  timeline: (_tl: RoomTimeline, _mine: boolean): void => {},
  room: (): void => {},
};

export function on_room_timeline(cb: (tl: RoomTimeline, mine: boolean) => void): void {
  callbacks.timeline = cb;
}

export function on_room_change(cb: () => void): void {
  callbacks.room = cb;
}

function send(msg: Record<string, unknown>): void {
  const ws = c.socket;
  if (!ws || ws.readyState !== 1) return;
  try {
    ws.send(JSON.stringify(msg));
  } catch {
    // a failing send is as good as a lost one
  }
}

function stop_pings(): void {
  if (c.pingTimer !== undefined) clearTimeout(c.pingTimer);
  c.pingTimer = undefined;
}

function stop_reconnect(): void {
  if (c.reconnectTimer !== undefined) clearTimeout(c.reconnectTimer);
  c.reconnectTimer = undefined;
}

function fatal(code: string): void {
  stop_reconnect();
  stop_pings();
  c.wanted = false;
  c.requested = '';
  batch(() => {
    RoomStore.error.value = code;
    RoomStore.phase.value = 'off';
  });
}

function open_socket(): void {
  let ws: WebSocket;
  try {
    ws = clientDeps.socket(c.url);
  } catch {
    fatal('unreachable');
    return;
  }
  c.socket = ws;
  ws.onopen = () => {
    if (c.socket !== ws) return;
    send({ t: 'hello', ver: 1, room: c.requested, name: read_sync_name() });
  };
  ws.onmessage = (e: MessageEvent) => {
    if (c.socket !== ws) return;
    dispatch(e.data);
  };
  ws.onclose = () => {
    if (c.socket !== ws) return;
    c.socket = null;
    stop_pings();
    if (!c.wanted) {
      RoomStore.phase.value = 'off';
      return;
    }
    RoomStore.phase.value = 'connecting';
    schedule_reconnect();
  };
}

function schedule_reconnect(): void {
  stop_reconnect();
  const delay = RECONNECT_MS[Math.min(c.attempt, RECONNECT_MS.length - 1)]!;
  c.attempt += 1;
  if (c.attempt > 6) RoomStore.error.value = 'unreachable';
  c.reconnectTimer = setTimeout(() => {
    c.reconnectTimer = undefined;
    if (c.wanted) open_socket();
  }, delay);
}

function dispatch(data: unknown): void {
  if (typeof data !== 'string') return;
  let msg: unknown;
  try {
    msg = JSON.parse(data);
  } catch {
    return;
  }
  if (!is_obj(msg)) return;
  switch (msg.t) {
    case 'welcome':
      return welcome(msg);
    case 'timeline':
      return accept(read_timeline(msg), false);
    case 'members':
      return members(msg);
    case 'pong':
      return pong(msg);
    case 'error':
      return refused(msg);
    default:
      return;
  }
}

function take_rules(msg: Record<string, unknown>): void {
  const s = RoomStore;
  s.host.value = str(msg.host);
  s.hostOnly.value = bool(msg.hostOnly);
  s.shareAudio.value = bool(msg.shareAudio, true);
  s.shareSubs.value = bool(msg.shareSubs);
  s.members.value = read_members(msg.members);
  s.waiting.value = read_ids(msg.waiting);
}

function welcome(msg: Record<string, unknown>): void {
  const s = RoomStore;
  const room = normalise_room_code(str(msg.room));
  c.attempt = 0;
  batch(() => {
    s.phase.value = 'joined';
    s.room.value = room;
    s.me.value = str(msg.me);
    take_rules(msg);
    s.error.value = null;
    s.uncertainty.value = Infinity;
    s.net.value = null;
  });
  // A reconnect asks for this room again, also when this member created it.
  if (room) c.requested = room;
  c.offset = num(msg.now, clientDeps.wallNow()) - clientDeps.wallNow();
  c.samples = [];
  c.pings = [];
  c.pingsSent = 0;
  stop_pings();
  schedule_ping();
  const tl = read_timeline(msg.timeline);
  accept(tl, true);
  send({ t: 'ready', ready: c.ready, reason: c.reason, link: c.linkText });
  if (c.lastSent && tl.rev === 0) send({ t: 'timeline', timeline: c.lastSent });
  callbacks.room();
}

function members(msg: Record<string, unknown>): void {
  const s = RoomStore;
  const next = read_members(msg.members);
  const host = str(msg.host);
  const ev = membership_event(s.members.value, next, s.host.value, host, s.me.value);
  batch(() => {
    if (ev) s.event.value = { ...ev, at: clientDeps.monoNow() };
    take_rules(msg);
  });
  callbacks.room();
}

export function membership_event(
  old: readonly RoomMember[],
  next: readonly RoomMember[],
  oldHost: string,
  newHost: string,
  me: string,
): { kind: RoomEvent['kind']; name: string } | null {
  if (!old.length) return null;
  const joined = next.find((m) => m.id !== me && !old.some((o) => o.id === m.id));
  if (joined) return { kind: 'joined', name: joined.name };
  const left = old.find((o) => !next.some((m) => m.id === o.id));
  if (left) return { kind: 'left', name: left.name };
  if (oldHost && newHost && oldHost !== newHost) {
    return { kind: 'host', name: next.find((m) => m.id === newHost)?.name ?? '' };
  }
  return null;
}

function accept(tl: RoomTimeline, forced: boolean): void {
  const s = RoomStore;
  if (!forced && tl.rev < s.timeline.value.rev) return;
  const mine = tl.by !== '' && tl.by === s.me.value;
  if (mine) c.ownUntil = 0;
  s.timeline.value = tl;
  callbacks.timeline(tl, mine);
}

function refused(msg: Record<string, unknown>): void {
  const raw = str(msg.code);
  const code = RELAY_CODES.includes(raw) ? raw : 'bad_message';
  console.warn(`[sync] relay refused: ${code}`, str(msg.message));
  if (RoomStore.on.value) RoomStore.error.value = code;
  else fatal(code);
}

// ---- clock ----

function schedule_ping(): void {
  c.pingTimer = setTimeout(
    () => {
      c.pingTimer = undefined;
      if (!c.socket) return;
      const now = clientDeps.wallNow();
      send({ t: 'ping', c: now });
      c.pings.push({ c: now, answered: false });
      if (c.pings.length > KEPT) c.pings.shift();
      c.pingsSent += 1;
      schedule_ping();
    },
    c.pingsSent < FAST_PINGS ? 500 : 10_000,
  );
}

function pong(msg: Record<string, unknown>): void {
  const sent = num(msg.c, NaN);
  const ping = c.pings.find((p) => p.c === sent);
  if (ping) ping.answered = true;
  const now = clientDeps.wallNow();
  const rtt = now - sent;
  if (!Number.isFinite(rtt) || rtt < 0) return;
  const s = num(msg.s, NaN);
  if (!Number.isFinite(s)) return;
  c.samples.push({ rtt, offset: s + rtt / 2 - now });
  if (c.samples.length > KEPT) c.samples.shift();
  const sorted = [...c.samples].sort((a, b) => a.rtt - b.rtt);
  const best = sorted.slice(0, Math.max(1, Math.floor(sorted.length / 2))).map((x) => x.offset).sort((a, b) => a - b);
  const mid = Math.floor(best.length / 2);
  c.offset = best.length % 2 ? best[mid]! : (best[mid - 1]! + best[mid]!) / 2;
  const min = sorted[0]!.rtt;
  batch(() => {
    RoomStore.uncertainty.value = min / 2;
    RoomStore.net.value = { rtt: Math.round(min), spread: Math.round(sorted[Math.floor(sorted.length / 2)]!.rtt - min) };
  });
}

export function relay_now(): number {
  return Math.round(clientDeps.wallNow() + c.offset);
}

export function room_position_now(): number {
  return position_at(RoomStore.timeline.value, relay_now());
}

// A change this member makes is applied here before it is published; the
// corrections hold off from its start, or they would pull the player back to
// the room's state it is about to replace.
export function hold_own_change(): void {
  if (RoomStore.on.value) c.ownUntil = clientDeps.monoNow() + OWN_CHANGE_MS;
}

export function own_change_pending(): boolean {
  return clientDeps.monoNow() < c.ownUntil;
}

export function network_sample(): { rtts: number[]; lost: number } {
  const now = clientDeps.wallNow();
  return {
    rtts: c.samples.map((x) => x.rtt),
    lost: c.pings.filter((p) => !p.answered && now - p.c > LOST_AFTER_MS).length,
  };
}

// ---- operations ----

export function join_room(code: string | null): void {
  let wanted = '';
  if (code !== null) {
    wanted = normalise_room_code(code);
    if (!wanted) {
      RoomStore.error.value = 'bad_message';
      return;
    }
  }
  leave(true);
  const url = relay_socket_url(read_relay_address());
  if (!url) {
    RoomStore.error.value = 'no_relay';
    return;
  }
  c.url = url;
  c.requested = wanted;
  c.wanted = true;
  c.attempt = 0;
  batch(() => {
    RoomStore.error.value = null;
    RoomStore.phase.value = 'connecting';
  });
  open_socket();
}

function leave(quiet: boolean): void {
  c.wanted = false;
  c.requested = '';
  stop_reconnect();
  stop_pings();
  const ws = c.socket;
  if (ws) {
    send({ t: 'bye' });
    c.socket = null;
    try {
      ws.close();
    } catch {
      // already closing
    }
  }
  reset_store(quiet);
  c.samples = [];
  c.pings = [];
  c.pingsSent = 0;
  c.linkText = '';
  c.offset = 0;
  c.ownUntil = 0;
  c.lastSent = null;
  callbacks.room();
}

export function leave_room(): void {
  leave(false);
}

interface Playback {
  content: RoomContent | null;
  tracks: RoomTimeline['tracks'];
  paused: boolean;
  position: number;
  speed: number;
}

function publish(p: Playback): void {
  const s = RoomStore;
  if (!s.on.value) return;
  if (!s.mayDrive.value) {
    s.error.value = 'not_allowed';
    return;
  }
  const tl: RoomTimeline = { ...p, at: relay_now(), rev: s.timeline.value.rev, by: s.me.value };
  s.timeline.value = tl;
  c.lastSent = tl;
  c.ownUntil = clientDeps.monoNow() + OWN_CHANGE_MS;
  send({ t: 'timeline', timeline: tl });
}

export function publish_playback(paused: boolean, position: number, speed: number): void {
  const held = RoomStore.timeline.value;
  publish({ content: held.content, tracks: held.tracks, paused, position, speed });
}

export function publish_content(content: RoomContent, position: number, paused: boolean): void {
  publish({ content, tracks: null, paused, position, speed: RoomStore.timeline.value.speed || 1 });
}

export function publish_track(kind: ShareKind, choice: TrackChoice | null): void {
  if (!RoomStore.on.value) return;
  const held = RoomStore.timeline.value;
  const tracks = { audio: held.tracks?.audio ?? null, sub: held.tracks?.sub ?? null };
  tracks[kind] = choice;
  publish({ content: held.content, tracks, paused: held.paused, position: room_position_now(), speed: held.speed || 1 });
}

export function set_readiness(ready: boolean, reason = ''): void {
  if (ready === c.ready && reason === c.reason) return;
  c.ready = ready;
  c.reason = reason;
  if (RoomStore.on.value) send({ t: 'ready', ready, reason, link: c.linkText });
}

export function set_link_word(word: string | null): void {
  RoomStore.link.value = word;
  const text = word ?? '';
  if (text === c.linkText) return;
  c.linkText = text;
  if (RoomStore.on.value) send({ t: 'ready', ready: c.ready, reason: c.reason, link: text });
}

export function send_room_mode(changes: { hostOnly?: boolean; shareAudio?: boolean; shareSubs?: boolean }): void {
  if (!RoomStore.isHost.value) return;
  send({ t: 'mode', ...changes });
}
