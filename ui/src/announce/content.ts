// What an announcement entry shows, and the checks it passes before it is
// shown: the feed is signed, but the interface still takes nothing it does not
// understand, links only to the maker's hosts and media only from its domain.
import type { Language } from '../i18n/locale';
import { MAKER_DOMAIN, LINK_HOSTS } from './hosts';

export type LocalText = { en: string; ru?: string; zh?: string };
export type LocalList = { en: string[]; ru?: string[]; zh?: string[] };
export type LocalUrl = { en: string; ru?: string; zh?: string };

export interface Surface {
  emphasis: 'accent' | 'quiet';
}
export type Moment = 'launch' | 'after-update' | 'start-screen';
export interface AutoSurface {
  as: 'notification' | 'post';
  when: Moment;
  delay: number;
  autoClose: number;
  times: number;
}

// A media file with the SHA-256 its bytes must have.
export interface Media {
  src: string;
  sha256: string;
}

// A file a video plays, the feed's digest for it when the feed gives one.
export interface Linked {
  src: string;
  sha256: string | null;
}

export type VideoSource =
  | { type: 'youtube'; id: string }
  | { type: 'file'; src: string; sha256: string | null; subtitles: Partial<Record<Language, Linked>> };

export type AnnouncementBlock =
  | { type: 'text'; md: LocalText }
  | { type: 'list'; items: LocalList }
  | { type: 'image'; src: string; sha256: string; alt: LocalText; width?: number; height?: number }
  | { type: 'video'; poster: string; posterSha256: string; sources: VideoSource[] };

export type AnnouncementAction = { kind: 'dismiss'; label?: LocalText } | { kind: 'open'; label: LocalText; url: LocalUrl };

export interface AnnouncementItem {
  id: string;
  priority: number;
  show: { titlebar: Surface | null; start: Surface | null; auto: AutoSurface | null };
  label: LocalText;
  tag: LocalText | null;
  short: LocalText;
  post: { layout: 'media-top'; title: LocalText; blocks: AnnouncementBlock[]; actions: AnnouncementAction[] };
}

type Obj = Record<string, unknown>;
const is_obj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const filled = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';
const OTHER_LANGS = ['ru', 'zh'] as const;
const ID = /^[a-z0-9-]{1,64}$/;
const SHA256 = /^[0-9a-f]{64}$/;
const YOUTUBE_ID = /^[A-Za-z0-9_-]{11}$/;

// ---- widths ----

const WIDE: readonly [number, number][] = [
  [0x1100, 0x115f],
  [0x2e80, 0xa4cf],
  [0xac00, 0xd7a3],
  [0xf900, 0xfaff],
  [0xfe30, 0xfe4f],
  [0xff00, 0xff60],
  [0xffe0, 0xffe6],
  [0x20000, 0x3fffd],
];

export function textUnits(text: string): number {
  let n = 0;
  for (const ch of text) {
    const cp = ch.codePointAt(0)!;
    n += WIDE.some(([a, b]) => cp >= a && cp <= b) ? 2 : 1;
  }
  return n;
}

// ---- localized values ----

export function localText(v: unknown): LocalText | null {
  if (!is_obj(v) || !filled(v.en)) return null;
  const out: LocalText = { en: v.en };
  for (const l of OTHER_LANGS) if (filled(v[l])) out[l] = v[l];
  return out;
}

function localList(v: unknown): string[] | null {
  if (!Array.isArray(v) || v.length === 0 || !v.every(filled)) return null;
  return (v as string[]).slice(0, 6);
}

// The text of the interface language, else English.
export function pick<T>(v: { en: T; ru?: T; zh?: T }, lang: Language): T {
  return v[lang] ?? v.en;
}

// ---- hosts ----

function plain_https(url: URL): boolean {
  return url.protocol === 'https:' && url.username === '' && url.password === '' && url.port === '';
}

// Hosts are compared as the URL parser reads them, never as text cut out of
// the URL, so no spelling of another host can pass for one of ours.
export function isAllowedLinkUrl(text: unknown): boolean {
  if (typeof text !== 'string') return false;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return plain_https(url) && LINK_HOSTS.includes(url.hostname);
}

export function resolveMediaUrl(path: unknown, base: string): string | null {
  if (typeof path !== 'string' || path.trim() === '') return null;
  let url: URL;
  try {
    url = base ? new URL(path, base) : new URL(path);
  } catch {
    return null;
  }
  const host = url.hostname;
  if (!plain_https(url) || !(host === MAKER_DOMAIN || host.endsWith(`.${MAKER_DOMAIN}`))) return null;
  return url.href;
}

function media(src: unknown, sha256: unknown, base: string): Media | null {
  const url = resolveMediaUrl(src, base);
  return url && typeof sha256 === 'string' && SHA256.test(sha256) ? { src: url, sha256 } : null;
}

// ---- surfaces ----

function surface(v: unknown): Surface | null {
  if (v === undefined) return null;
  const e = is_obj(v) ? v.emphasis : undefined;
  return { emphasis: e === 'accent' ? 'accent' : 'quiet' };
}

function seconds(v: unknown, max: number, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= max ? v : fallback;
}

function auto(v: unknown): AutoSurface | null {
  if (!is_obj(v)) return null;
  if (v.as !== 'notification' && v.as !== 'post') return null;
  if (v.when !== 'launch' && v.when !== 'after-update' && v.when !== 'start-screen') return null;
  return {
    as: v.as,
    when: v.when,
    delay: seconds(v.delay, 600, 0),
    autoClose: seconds(v.autoClose, 600, 0),
    times: Math.max(1, Math.round(seconds(v.times, 10, 1))),
  };
}

// ---- blocks and actions ----

function dimension(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.max(1, Math.round(v)) : undefined;
}

// A video file or subtitle: a media path, or an object with `src` and an
// optional digest. A digest that is given must be one, or the file is not taken.
function linked(v: unknown, base: string): Linked | null {
  const raw = is_obj(v) ? v : { src: v };
  const src = resolveMediaUrl(raw.src, base);
  if (!src) return null;
  if (raw.sha256 === undefined || raw.sha256 === null) return { src, sha256: null };
  return typeof raw.sha256 === 'string' && SHA256.test(raw.sha256) ? { src, sha256: raw.sha256 } : null;
}

function source(v: unknown, base: string): VideoSource | null {
  if (!is_obj(v)) return null;
  if (v.type === 'youtube') return typeof v.id === 'string' && YOUTUBE_ID.test(v.id) ? { type: 'youtube', id: v.id } : null;
  if (v.type !== 'file') return null;
  const file = linked({ src: v.src, sha256: v.sha256 }, base);
  if (!file) return null;
  const subtitles: Partial<Record<Language, Linked>> = {};
  if (is_obj(v.subtitles))
    for (const l of ['en', 'ru', 'zh'] as const) {
      const m = linked(v.subtitles[l], base);
      if (m) subtitles[l] = m;
    }
  return { type: 'file', ...file, subtitles };
}

function block(v: unknown, base: string): AnnouncementBlock | null {
  if (!is_obj(v)) return null;
  switch (v.type) {
    case 'text': {
      const md = localText(v.md);
      return md ? { type: 'text', md } : null;
    }
    case 'list': {
      if (!is_obj(v.items)) return null;
      const en = localList(v.items.en);
      if (!en) return null;
      const items: LocalList = { en };
      for (const l of OTHER_LANGS) {
        const list = localList(v.items[l]);
        if (list) items[l] = list;
      }
      return { type: 'list', items };
    }
    case 'image': {
      const file = media(v.src, v.sha256, base);
      const alt = localText(v.alt);
      if (!file || !alt) return null;
      const out: AnnouncementBlock = { type: 'image', ...file, alt };
      const width = dimension(v.width);
      const height = dimension(v.height);
      if (width) out.width = width;
      if (height) out.height = height;
      return out;
    }
    case 'video': {
      const poster = media(v.poster, v.posterSha256, base);
      const sources = Array.isArray(v.sources) ? v.sources.map((s) => source(s, base)).filter((s) => s !== null) : [];
      if (!poster || !sources.length) return null;
      return { type: 'video', poster: poster.src, posterSha256: poster.sha256, sources };
    }
    default:
      return null;
  }
}

function action(v: unknown): AnnouncementAction | null {
  if (!is_obj(v)) return null;
  if (v.kind === 'dismiss') {
    const label = localText(v.label);
    return label ? { kind: 'dismiss', label } : { kind: 'dismiss' };
  }
  if (v.kind !== 'open') return null;
  const label = localText(v.label);
  const raw = typeof v.url === 'string' ? { en: v.url } : is_obj(v.url) ? v.url : null;
  if (!label || !raw || !isAllowedLinkUrl(raw.en)) return null;
  const url: LocalUrl = { en: raw.en as string };
  for (const l of OTHER_LANGS) if (isAllowedLinkUrl(raw[l])) url[l] = raw[l] as string;
  return { kind: 'open', label, url };
}

// ---- entries ----

function entry(v: unknown, base: string): AnnouncementItem | null {
  if (!is_obj(v) || typeof v.id !== 'string' || !ID.test(v.id)) return null;
  const show = is_obj(v.show) ? v.show : {};
  const surfaces = { titlebar: surface(show.titlebar), start: surface(show.start), auto: auto(show.auto) };
  if (!surfaces.titlebar && !surfaces.start && !surfaces.auto) return null;
  const label = localText(v.label);
  const short = localText(v.short);
  const post = is_obj(v.post) ? v.post : null;
  const title = post ? localText(post.title) : null;
  if (!label || !short || !post || !title) return null;
  const blocks = (Array.isArray(post.blocks) ? post.blocks.slice(0, 8) : []).map((b) => block(b, base)).filter((b) => b !== null);
  const actions = (Array.isArray(post.actions) ? post.actions.slice(0, 2) : []).map(action).filter((a) => a !== null);
  return {
    id: v.id,
    priority: typeof v.priority === 'number' && Number.isInteger(v.priority) ? v.priority : 0,
    show: surfaces,
    label,
    tag: localText(v.tag),
    short,
    post: { layout: 'media-top', title, blocks, actions },
  };
}

export function validateAnnouncements(raw: unknown, base: string): AnnouncementItem[] {
  if (!Array.isArray(raw)) return [];
  return raw.map((e) => entry(e, base)).filter((e) => e !== null);
}

export function firstPostMedia(item: AnnouncementItem): Media | null {
  for (const b of item.post.blocks) {
    if (b.type === 'image') return { src: b.src, sha256: b.sha256 };
    if (b.type === 'video') return { src: b.poster, sha256: b.posterSha256 };
  }
  return null;
}

// ---- the markdown of text blocks ----

export interface Run {
  text: string;
  bold: boolean;
  italic: boolean;
  link: string | null;
}

interface Style {
  bold: boolean;
  italic: boolean;
  link: string | null;
}

const ESCAPABLE = '*[]()\\';
const escaped = (s: string, k: number) => s[k] === '\\' && k + 1 < s.length && ESCAPABLE.includes(s[k + 1]!);

// The first unescaped place at or after `from` where `ok` holds, or -1.
function find(s: string, from: number, ok: (k: number) => boolean): number {
  for (let k = from; k < s.length; k++) {
    if (escaped(s, k)) k++;
    else if (ok(k)) return k;
  }
  return -1;
}

function unescape(s: string): string {
  return s.replace(/\\([*[\]()\\])/g, '$1');
}

function scan(s: string, style: Style, out: Run[]): void {
  let buf = '';
  const flush = () => {
    if (buf) out.push({ text: buf, ...style });
    buf = '';
  };
  let i = 0;
  while (i < s.length) {
    const c = s[i]!;
    if (escaped(s, i)) {
      buf += s[i + 1];
      i += 2;
      continue;
    }
    if (c === '*' && s[i + 1] === '*') {
      const end = find(s, i + 3, (k) => s[k] === '*' && s[k + 1] === '*');
      if (end < 0) {
        buf += '**';
        i += 2;
        continue;
      }
      flush();
      scan(s.slice(i + 2, end), { ...style, bold: true }, out);
      i = end + 2;
      continue;
    }
    if (c === '*') {
      const end = find(s, i + 2, (k) => s[k] === '*' && s[k - 1] !== '*' && s[k + 1] !== '*');
      if (end < 0) {
        buf += c;
        i++;
        continue;
      }
      flush();
      scan(s.slice(i + 1, end), { ...style, italic: true }, out);
      i = end + 1;
      continue;
    }
    if (c === '[') {
      // The first "]" and the first ")" after it close the link.
      const close = find(s, i + 1, (k) => s[k] === ']');
      const end = close > i + 1 && s[close + 1] === '(' ? find(s, close + 2, (k) => s[k] === ')') : -1;
      if (end < close + 3) {
        buf += c;
        i++;
        continue;
      }
      flush();
      const url = unescape(s.slice(close + 2, end)).trim();
      const label: Run[] = [];
      scan(s.slice(i + 1, close), style, label);
      const link = isAllowedLinkUrl(url) ? url : null;
      for (const r of label) out.push(link ? { ...r, link } : r);
      i = end + 1;
      continue;
    }
    buf += c;
    i++;
  }
  flush();
}

function merge(runs: Run[]): Run[] {
  const out: Run[] = [];
  for (const r of runs) {
    const last = out[out.length - 1];
    if (last && last.bold === r.bold && last.italic === r.italic && last.link === r.link) last.text += r.text;
    else out.push({ ...r });
  }
  return out;
}

export function parseAnnouncementMarkdown(text: string): Run[][] {
  return text
    .replace(/\r\n?/g, '\n')
    .split(/\n[^\S\n]*\n/)
    .map((p) => p.replace(/\s*\n\s*/g, ' ').trim())
    .filter((p) => p !== '')
    .map((p) => {
      const runs: Run[] = [];
      scan(p, { bold: false, italic: false, link: null }, runs);
      return merge(runs);
    });
}

export function markdownPlainText(text: string): string {
  return parseAnnouncementMarkdown(text)
    .map((p) => p.map((r) => r.text).join(''))
    .join('\n\n');
}
