// The room as the relay describes it: members, rules and the shared
// timeline, read from the relay's messages without trusting their shape.
import type { TrackSignature } from '../tracks/match';

export interface RoomMember {
  id: string;
  name: string;
  ready: boolean;
  reason: string;
  link: string;
}

export type RoomContent =
  | { kind: 'torrent'; magnet: string; infoHash: string; index: number; file: string; title: string; duration: number }
  | { kind: 'url'; url: string; title: string; duration: number }
  | { kind: 'file'; title: string; duration: number; size: number; hash: string }
  | { kind: 'hidden' };

export type TrackChoice = TrackSignature;

export interface RoomTracks {
  audio: TrackChoice | null;
  sub: TrackChoice | null;
}

export interface RoomTimeline {
  content: RoomContent | null;
  tracks: RoomTracks | null;
  paused: boolean;
  position: number;
  speed: number;
  at: number;
  rev: number;
  by: string;
}

export const EMPTY_TIMELINE: RoomTimeline = {
  content: null,
  tracks: null,
  paused: true,
  position: 0,
  speed: 1,
  at: 0,
  rev: 0,
  by: '',
};

export function position_at(tl: RoomTimeline, relayMs: number): number {
  if (tl.paused || tl.content === null) return tl.position;
  return Math.max(0, tl.position + ((relayMs - tl.at) / 1000) * tl.speed);
}

type Obj = Record<string, unknown>;
export const is_obj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
export const str = (v: unknown): string => (typeof v === 'string' ? v : '');
export const num = (v: unknown, d = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);
export const bool = (v: unknown, d = false): boolean => (typeof v === 'boolean' ? v : d);
const opt_str = (v: unknown): string | null => (typeof v === 'string' ? v : null);

export function read_members(v: unknown): RoomMember[] {
  if (!Array.isArray(v)) return [];
  const out: RoomMember[] = [];
  for (const m of v) {
    if (!is_obj(m) || !str(m.id)) continue;
    out.push({ id: str(m.id), name: str(m.name), ready: bool(m.ready), reason: str(m.reason), link: str(m.link) });
  }
  return out;
}

export function read_ids(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

function read_choice(v: unknown): TrackChoice | null {
  if (!is_obj(v)) return null;
  return {
    lang: opt_str(v.lang),
    title: opt_str(v.title),
    codec: opt_str(v.codec),
    forced: bool(v.forced),
    index: Math.max(0, Math.floor(num(v.index))),
  };
}

export function read_content(v: unknown): RoomContent | null {
  if (!is_obj(v)) return null;
  const title = str(v.title);
  const duration = Math.max(0, num(v.duration));
  switch (v.kind) {
    case 'torrent':
      return {
        kind: 'torrent',
        magnet: str(v.magnet),
        infoHash: str(v.infoHash),
        index: Math.floor(num(v.index, -1)),
        file: str(v.file),
        title,
        duration,
      };
    case 'url':
      return { kind: 'url', url: str(v.url), title, duration };
    case 'file':
      return { kind: 'file', title, duration, size: Math.max(0, num(v.size)), hash: str(v.hash) };
    case 'hidden':
      return { kind: 'hidden' };
    default:
      return null;
  }
}

export function read_timeline(v: unknown): RoomTimeline {
  if (!is_obj(v)) return { ...EMPTY_TIMELINE };
  const tracks = is_obj(v.tracks) ? { audio: read_choice(v.tracks.audio), sub: read_choice(v.tracks.sub) } : null;
  const speed = num(v.speed, 1);
  return {
    content: read_content(v.content),
    tracks,
    paused: bool(v.paused, true),
    position: Math.max(0, num(v.position)),
    speed: speed > 0 ? speed : 1,
    at: num(v.at),
    rev: Math.floor(num(v.rev)),
    by: str(v.by),
  };
}

const HEX40 = /^[0-9a-f]{40}$/i;
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

function base32_to_hex(text: string): string | null {
  let bits = '';
  for (const ch of text.toUpperCase()) {
    const v = BASE32.indexOf(ch);
    if (v < 0) return null;
    bits += v.toString(2).padStart(5, '0');
  }
  let hex = '';
  for (let i = 0; i + 4 <= bits.length; i += 4) hex += parseInt(bits.slice(i, i + 4), 2).toString(16);
  return hex;
}

// The info hashes a magnet names, in lower-case hex.
export function magnet_hashes(magnet: string): string[] {
  if (!/^magnet:\?/i.test(magnet)) return [];
  const out: string[] = [];
  for (const part of magnet.slice(8).split('&')) {
    const eq = part.indexOf('=');
    if (eq < 0 || part.slice(0, eq).toLowerCase() !== 'xt') continue;
    let value = part.slice(eq + 1);
    try {
      value = decodeURIComponent(value);
    } catch {
      continue;
    }
    const m = /^urn:btih:([0-9a-z]+)$/i.exec(value);
    if (!m) continue;
    const h = m[1]!;
    if (HEX40.test(h)) out.push(h.toLowerCase());
    else if (h.length === 32) {
      const hex = base32_to_hex(h);
      if (hex) out.push(hex);
    }
  }
  return out;
}

// Why this player refuses to open what a member shared, or null when it may.
// Another member's text must never reach a local file or another handler.
export function content_problem(c: RoomContent): string | null {
  if (c.kind === 'torrent') {
    if (!HEX40.test(c.infoHash)) return 'bad info hash';
    if (!magnet_hashes(c.magnet.trim()).includes(c.infoHash.toLowerCase())) return 'magnet does not match its info hash';
    if (c.index < 0 && !c.file) return 'no file named';
    return null;
  }
  if (c.kind === 'url') {
    let url: URL;
    try {
      url = new URL(c.url.trim());
    } catch {
      return 'not a link';
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return 'only http and https links are opened';
    return null;
  }
  return null;
}
