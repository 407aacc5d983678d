// Small shared functions of the player page: times, names, paths, links.
import { AUDIO_EXTENSIONS } from './extensions';

function finite(sec: number): number {
  return Number.isFinite(sec) && sec > 0 ? sec : 0;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function format_time(sec: number): string {
  const t = Math.floor(finite(sec));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = t % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

// Chapter starts often sit a few milliseconds before the second the bar
// shows once playback is there; the nearest second names them as the bar does.
export function format_chapter_time(sec: number): string {
  return format_time(Math.round(finite(sec)));
}

function millis(sec: number): string {
  const f = finite(sec);
  return String(Math.floor((f - Math.floor(f)) * 1000 + 1e-6) % 1000).padStart(3, '0');
}

export function format_time_ms(sec: number): string {
  return `${format_time(sec)}.${millis(sec)}`;
}

export function format_time_file(sec: number): string {
  const t = Math.floor(finite(sec));
  return `${pad2(Math.floor(t / 3600))}-${pad2(Math.floor((t % 3600) / 60))}-${pad2(t % 60)}.${millis(sec)}`;
}

export function base_name(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return path.slice(i + 1);
}

export function extension(path: string): string {
  const b = base_name(path);
  const i = b.lastIndexOf('.');
  return i > 0 ? b.slice(i + 1).toLowerCase() : '';
}

export function strip_extension(name: string): string {
  const i = name.lastIndexOf('.');
  return i > 0 ? name.slice(0, i) : name;
}

export function safe_file_name(title: string): string {
  const s = strip_extension(title).replace(/[\\/:*?"<>|]/g, '_').slice(0, 80);
  return s === '' ? 'frame' : s;
}

function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function magnet_param(text: string, key: string): string | null {
  const q = text.indexOf('?');
  if (q < 0) return null;
  for (const part of text.slice(q + 1).split('&')) {
    const eq = part.indexOf('=');
    const k = eq < 0 ? part : part.slice(0, eq);
    if (k.toLowerCase() === key) return eq < 0 ? '' : part.slice(eq + 1);
  }
  return null;
}

function is_magnet(text: string): boolean {
  return /^magnet:/i.test(text);
}

function magnet_name(text: string): string {
  const dn = magnet_param(text, 'dn');
  return dn === null ? '' : decode(dn.replace(/\+/g, ' ')).trim();
}

export function display_name(input: string): string {
  const text = input.trim();
  if (is_magnet(text)) return magnet_name(text) || text;
  const cut = text.split(/[?#]/, 1)[0] ?? '';
  const base = decode(base_name(cut));
  const name = strip_extension(base)
    .replace(/(?<=\S)\.(?=\S)/g, ' ')
    .trim();
  return name === '' ? base : name;
}

export function magnet_label(input: string): string {
  if (!is_magnet(input)) return decode(input);
  const xt = magnet_param(input, 'xt');
  const hash = xt && /^urn:btih:/i.test(xt) ? `btih:${xt.slice(9).toLowerCase()}` : '';
  const parts = [magnet_name(input), hash].filter((p) => p !== '');
  return parts.length ? parts.join(' · ') : input;
}

const LINK_SCHEMES = /^(https?|rtmps?|rtsp|srt|udp|mms|mmsh|magnet):/i;

export function is_link(text: string): boolean {
  return LINK_SCHEMES.test(text.trim());
}

function file_url_path(text: string): string | null {
  if (!/^file:/i.test(text)) return null;
  let rest = text.slice(5).split(/[?#]/, 1)[0] ?? '';
  let host = '';
  if (rest.startsWith('//')) {
    rest = rest.slice(2);
    const slash = rest.indexOf('/');
    host = slash < 0 ? rest : rest.slice(0, slash);
    rest = slash < 0 ? '' : rest.slice(slash);
  }
  let path = decode(rest);
  if (/^\/[a-z]:/i.test(path)) path = path.slice(1);
  if (host !== '' && host.toLowerCase() !== 'localhost') path = `//${host}${path}`;
  return path;
}

export function normalise_path(input: string): string {
  let p = (file_url_path(input) ?? input).toLowerCase().replace(/\\/g, '/');
  if (p.startsWith('//?/unc/') || p.startsWith('//./unc/')) p = '//' + p.slice(8);
  else if (/^\/\/[?.]\/[a-z]:/.test(p)) p = p.slice(4);
  return p.slice(0, 2) + p.slice(2).replace(/\/+/g, '/');
}

export function same_path(a: string, b: string): boolean {
  return normalise_path(a) === normalise_path(b);
}

export function is_under_folder(path: string, folder: string): boolean {
  const f = normalise_path(folder).replace(/\/+$/, '');
  if (f === '') return false;
  const p = normalise_path(path);
  return p === f || p.startsWith(f + '/');
}

export function is_audio_file(path: string | null | undefined): boolean {
  if (!path || is_link(path)) return false;
  const i = path.lastIndexOf('.');
  return i > 0 && AUDIO_EXTENSIONS.includes(path.slice(i + 1).toLowerCase());
}

export function is_short_audio(path: string | null | undefined, duration: number): boolean {
  return is_audio_file(path) && duration > 0 && duration < 1200;
}

export interface Episode {
  title: string;
  season: number;
  episode: number;
}

const EPISODE_PATTERNS = [
  /(?:^|[^a-z0-9])s(\d{1,2})[ ._-]*e(\d{1,3})(?![0-9])/iu,
  /(?:^|[^a-z0-9])season[ ._-]*(\d{1,2})[ ._-]*episode[ ._-]*(\d{1,3})(?![0-9])/iu,
  /(?:^|[^a-z0-9])сезон[ ._-]*(\d{1,2})[ ._-]*серия[ ._-]*(\d{1,3})(?![0-9])/iu,
  /(?:^|[^a-z0-9])(\d{1,2})x(\d{1,3})(?![0-9])/iu,
];

export function episode_from_name(input: string): Episode | null {
  const name = strip_extension(base_name(input.split(/[?#]/, 1)[0] ?? ''));
  for (const re of EPISODE_PATTERNS) {
    const m = re.exec(name);
    if (!m) continue;
    const episode = Number(m[2]);
    if (episode < 1) continue;
    const title = name
      .slice(0, m.index)
      .replace(/[._]+/g, ' ')
      .replace(/\s+/g, ' ')
      .replace(/[\s\-\u2013\u2014]+$/u, '')
      .trim();
    return { title, season: Number(m[1]), episode };
  }
  return null;
}

// Stale as soon as a later begin happened.
export class Generation {
  private n = 0;
  begin(): () => boolean {
    const mine = ++this.n;
    return () => mine !== this.n;
  }
}
