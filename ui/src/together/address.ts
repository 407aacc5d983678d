// Room codes, the relay address and the links that carry a room: the
// invite link the relay serves and the program's own join links.
import { read_text, remove_key, write_text } from '../player/storage';

const RELAY_KEY = 'halvane.relay';
const NAME_KEY = 'halvane.syncName';
// No relay is built in: a room needs the address the user gives in the settings.
export const DEFAULT_RELAY = '';

export const ROOM_ALPHABET = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

export function normalise_room_code(text: string): string {
  let out = '';
  for (const ch of text.trim().toUpperCase()) {
    if (ch === ' ' || ch === '-' || ch === '_' || ch === '.') continue;
    const c = ch === 'I' || ch === 'L' ? '1' : ch === 'O' ? '0' : ch;
    if (!ROOM_ALPHABET.includes(c)) return '';
    out += c;
  }
  return out.length === 6 ? out : '';
}

export function format_room_code(code: string): string {
  return code.length === 6 ? `${code.slice(0, 3)}-${code.slice(3)}` : code;
}

export function read_relay_address(): string {
  return read_text(RELAY_KEY) || DEFAULT_RELAY;
}

// An empty address removes the key, which brings back the default.
export function save_relay_address(text: string): void {
  const v = text.trim().replace(/\/+$/, '');
  if (v) write_text(RELAY_KEY, v);
  else remove_key(RELAY_KEY);
}

export function read_sync_name(): string {
  return read_text(NAME_KEY) ?? '';
}

export function save_sync_name(text: string): void {
  const v = [...text.trim()].slice(0, 32).join('');
  if (v) write_text(NAME_KEY, v);
  else remove_key(NAME_KEY);
}

const LOCAL_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];
const HAS_SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

// The socket URL of a relay address, or null when it cannot be used; plain
// http and ws only reach this machine.
export function relay_socket_url(address: string): string | null {
  let a = address.trim();
  if (!a) return null;
  if (!HAS_SCHEME.test(a)) a = `https://${a}`;
  let url: URL;
  try {
    url = new URL(a);
  } catch {
    return null;
  }
  if (!url.hostname) return null;
  const local = LOCAL_HOSTS.includes(url.hostname);
  let scheme: string;
  if (url.protocol === 'https:' || url.protocol === 'wss:') scheme = 'wss:';
  else if ((url.protocol === 'http:' || url.protocol === 'ws:') && local) scheme = 'ws:';
  else return null;
  const path = url.pathname.endsWith('/') ? url.pathname.slice(0, -1) : url.pathname;
  return `${scheme}//${url.host}${path}/ws`;
}

// The page the relay serves for a room, which hands the code back as a join link.
export function invite_link(address: string, room: string): string | null {
  let a = address.trim().replace(/\/+$/, '');
  if (!a || !room) return null;
  if (!HAS_SCHEME.test(a)) a = `https://${a}`;
  a = a.replace(/^ws/i, 'http');
  return `${a}/j/${room}`;
}

export type LaunchLink = { code: string } | { magnet: string };

function join_code(url: string): string | null {
  const m = /^halvane:\/\/(.*)$/i.exec(url);
  if (!m) return null;
  const rest = /^join\/+([^/?#]*)/i.exec(m[1]!);
  if (!rest) return null;
  let raw = rest[1]!;
  try {
    raw = decodeURIComponent(raw);
  } catch {
    // kept as it came
  }
  const code = normalise_room_code(raw);
  return code ? code : null;
}

// The first link of a launch that means something here: a magnet, or a join link.
export function take_launch_link(urls: readonly unknown[]): LaunchLink | null {
  for (const u of urls) {
    if (typeof u !== 'string') continue;
    const text = u.trim();
    if (/^magnet:\?/i.test(text)) return { magnet: text };
    const code = join_code(text);
    if (code) return { code };
  }
  return null;
}
