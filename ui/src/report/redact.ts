// Rewrites a problem report so that paths, names, links, addresses,
// identifiers and secrets are replaced by placeholders before anyone sees it.

export type PrivateKind = 'file' | 'title' | 'device' | 'user' | 'home' | 'host';
export interface PrivateValue {
  kind: PrivateKind;
  text: string;
}
export type Counts = Record<string, number>;

// Hosts kept in links; the paths are kept only for the first two.
const KEEP_PATHS = ['halvane.app', 'github.com'];
const ALLOWED = [...KEEP_PATHS, 'raw.githubusercontent.com', 'opensubtitles.com', 'opensubtitles.org', 'themoviedb.org', 'tmdb.org', 'gstatic.com'];

const under = (host: string, domains: readonly string[]) => domains.some((d) => host === d || host.endsWith(`.${d}`));

class Pseudonyms {
  private tables = new Map<string, Map<string, string>>();
  of(kind: 'lan' | 'ip' | 'uuid', original: string): string {
    let t = this.tables.get(kind);
    if (!t) this.tables.set(kind, (t = new Map()));
    const key = original.toLowerCase().replace(/%.*$/, '');
    let p = t.get(key);
    if (!p) t.set(key, (p = `${kind}-${t.size + 1}`));
    return p;
  }
}

type Verdict = 'stay' | 'lan' | 'ip';

export function classify_ipv4(a: string): Verdict {
  const g = a.split('.').map(Number);
  if (g.length !== 4 || g.some((x) => x > 255)) return 'stay';
  const [x, y] = g as [number, number, number, number];
  if (x === 127 || x === 0 || (x >= 224 && x <= 239) || a === '255.255.255.255') return 'stay';
  if (x === 10 || (x === 172 && y >= 16 && y <= 31) || (x === 192 && y === 168) || (x === 169 && y === 254) || (x === 100 && y >= 64 && y <= 127)) return 'lan';
  return 'ip';
}

export function classify_ipv6(a: string): Verdict {
  const s = a.toLowerCase().replace(/%.*$/, '');
  if (s === '::' || s === '::1' || s.startsWith('ff')) return 'stay';
  if (/^fe[89ab]/.test(s) || /^f[cd]/.test(s)) return 'lan';
  return 'ip';
}

function well_formed_ipv6(s: string): boolean {
  const bare = s.replace(/%.*$/, '');
  const doubles = bare.split('::').length - 1;
  if (doubles > 1) return false;
  const groups = bare.split(':').filter((g) => g !== '');
  if (groups.some((g) => g.length > 4)) return false;
  if (doubles === 0) return groups.length === 8;
  return groups.length <= 7 && (bare.length > 2 || bare === '::');
}

const EXT = /\.([A-Za-z0-9]{1,5})$/;
function extension(name: string): string {
  const m = EXT.exec(name);
  return m && m.index > 0 ? m[0] : '';
}

function decode(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// Whether the character before `at` is one of `chars`. The page's engine runs
// look-behind patterns without its compiler, so the scans check the character
// before a match here instead.
const after = (all: string, at: number, chars: RegExp) => at > 0 && chars.test(all[at - 1]!);
const WORD_DASH = /[\w-]/;
const WORD_DOT_DASH = /[\w.-]/;
const WORD_COLON_DOT = /[\w:.]/;
const HEX_SEP = /[0-9A-Fa-f:-]/;
const HEX_DASH = /[0-9A-Fa-f-]/;
const DIGIT_DOT = /[\d.]/;
const KNOWN_EDGE = /[\p{L}\p{N}_<>]/u;

const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Backslash, double backslash and slash stand for one another.
const sep_pattern = (s: string) => esc(s).replace(/(?:\\\\\\\\|\\\\|\/)/g, '(?:\\\\\\\\|\\\\|/)');

const SECRET_NAMES =
  'api[_-]?key|apikey|x-api-key|access[_-]?token|refresh[_-]?token|token|auth|authorization|password|passwd|secret|session[_-]?id|transport[_-]?id|set-cookie|cookie|signature|sig|pk|psk|key|username|user|login|bssid|ssid|device[_-]?id|serial[_-]?number|serialnumber|serial|mac[_-]?address|mac';
const NAME_NAMES =
  'friendlyName|deviceName|displayName|force-media-title|media-title|seriesTitle|album_artist|filename|subtitle|synopsis|description|comment|artist|album|title|show|name|fn';
const PLAIN_VALUE = /^(?:\d{1,6}|true|false|null|none|-)$/i;
const NAME_KEEP = /^(?:-?\d+(?:\.\d+)?|true|false|null|none|yes|no|-)$/i;

export function redact(input: string, privates: readonly PrivateValue[]): { text: string; counts: Counts } {
  const counts: Counts = {};
  const count = (kind: string) => (counts[kind] = (counts[kind] ?? 0) + 1);
  const names = new Pseudonyms();
  const address = (a: string, v6: boolean): string | null => {
    const v = v6 ? classify_ipv6(a) : classify_ipv4(a);
    if (v === 'stay') return null;
    count(v);
    return names.of(v, a);
  };
  let s = input;

  // 1. Magnet links.
  s = s.replace(/magnet:\?[^\s"'<>]*/g, () => (count('magnet'), '<magnet>'));

  // 2. URLs.
  s = s.replace(/\b([A-Za-z][A-Za-z0-9+.-]{1,15}):\/\/([^\s"'<>`&]*(?:&(?!(?:lt|gt|quot|#\d+|#x[0-9a-fA-F]+);)[^\s"'<>`&]*)*)/g, (_m, scheme: string, rest: string) => {
    const trail = /[.,;:!?)\]}]*$/.exec(rest)![0];
    rest = rest.slice(0, rest.length - trail.length);
    count('url');
    const cut = rest.search(/[/?#]/);
    let authority = cut < 0 ? rest : rest.slice(0, cut);
    let tail = cut < 0 ? '' : rest.slice(cut);
    const hash = tail.indexOf('#');
    if (hash >= 0) tail = tail.slice(0, hash);
    const q = tail.indexOf('?');
    const path = q >= 0 ? tail.slice(0, q) : tail;
    const query = q >= 0 ? tail.slice(q) : '';
    let user = '';
    const at = authority.lastIndexOf('@');
    if (at >= 0) {
      user = '<user>@';
      authority = authority.slice(at + 1);
    }
    let host = authority, port = '';
    const v6 = /^(\[[^\]]*\])(:\d*)?$/.exec(authority);
    if (v6) {
      host = v6[1]!;
      port = v6[2] ?? '';
    } else {
      const p = /:(\d*)$/.exec(authority);
      if (p) {
        host = authority.slice(0, p.index);
        port = p[0];
      }
    }
    let local = false;
    let keepPath = false;
    const lower = host.toLowerCase();
    if (host === '' || lower === 'localhost') local = true;
    else if (v6 || /^\d{1,3}(?:\.\d{1,3}){3}$/.test(host)) {
      const bare = v6 ? host.slice(1, -1) : host;
      const verdict = v6 ? classify_ipv6(bare) : classify_ipv4(bare);
      const p = address(bare, !!v6);
      if (p) host = v6 ? `[${p}]` : p;
      local = verdict !== 'ip';
    } else if (under(lower, ALLOWED)) keepPath = under(lower, KEEP_PATHS);
    else host = lower.endsWith('.local') ? '<host>.local' : '<host>';
    let outPath = path;
    if (!keepPath && path !== '' && path !== '/') {
      const segs = path.split('/').filter((x) => x !== '');
      const last = decode(segs.at(-1) ?? '');
      const first = segs[0] ?? '';
      const lead = local && segs.length > 1 && /^[A-Za-z]{1,5}$/.test(first) ? `/${first}` : '';
      outPath = `${lead}/<path>${extension(last)}`;
    }
    return `${scheme}://${user}${host}${port}${outPath}${query.length > 1 ? '?<query>' : ''}${trail}`;
  });

  // 3. File paths.
  const knownPaths = privates
    .filter((p) => p.kind === 'file' && /^(?:\/|~\/|[A-Za-z]:[\\/]|\\\\)/.test(p.text.trim()))
    .flatMap((p) => {
      const full = p.text.trim();
      const parent = full.replace(/[\\/][^\\/]*$/, '');
      return parent && parent !== full ? [full, parent] : [full];
    })
    .map((p) => new RegExp(`^${sep_pattern(p)}`, 'i'));
  s = replace_paths(s, knownPaths, count);

  // 4. Known private values.
  s = replace_known(s, privates, count);

  // 5-6. Web tokens and bearer secrets.
  s = s.replace(/eyJ[\w-]{8,}\.[\w-]{8,}\.[\w-]{8,}/g, () => (count('token'), '<token>'));
  s = s.replace(/\bBearer\s+[^\s"',;]+/g, () => (count('secret'), 'Bearer <secret>'));

  // 7. Secret assignments.
  s = s.replace(
    new RegExp(`(["']?)(${SECRET_NAMES})\\1(\\s*[:=]\\s*)(["']?)(<[^\\s"'&,;<>}\\]]*>|[^\\s"'&,;<>}\\]]+)`, 'gi'),
    (m, q1: string, name: string, mid: string, q2: string, value: string, at: number, all: string) => {
      if (after(all, at, WORD_DASH)) return m;
      // "Authorization: Bearer <secret>" keeps its scheme word.
      if (value.startsWith('<') || PLAIN_VALUE.test(value) || value === 'Bearer') return m;
      count('secret');
      return `${q1}${name}${q1}${mid}${q2}<secret>`;
    },
  );

  // 8. Secret elements.
  s = s.replace(
    new RegExp(`(<|&lt;)((?:[\\w-]+:)?(${SECRET_NAMES}))(>|&gt;)([^<&]*?)(<|&lt;)/\\2(>|&gt;)`, 'gi'),
    (m, o: string, tag: string, name: string, c: string, text: string, o2: string, c2: string) => {
      if (name === 'key' || text.trim() === '' || text.startsWith('<')) return m;
      count('secret');
      return `${o}${tag}${c}<secret>${o2}/${tag}${c2}`;
    },
  );

  // 9. Names.
  s = replace_names(s, count);

  // 10. Audio device lines.
  s = s.replace(/^(audio output device:\s*)(.*?\S.*?)(\s*\(\d+\))?$/gim, (_m, head: string, _name: string, num?: string) => {
    count('device');
    return `${head}<device>${num ?? ''}`;
  });

  // 11-16. E-mail, MAC, UUID, hex identifiers, opaque tokens, .local hosts.
  s = s.replace(/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, () => (count('email'), '<email>'));
  s = s.replace(/[0-9A-Fa-f]{2}[:-](?:[0-9A-Fa-f]{2}[:-]){4}[0-9A-Fa-f]{2}(?![0-9A-Fa-f:-])/g, (m, at: number, all: string) =>
    after(all, at, HEX_SEP) || m[2] !== m[5] || m[2] !== m[8] || m[2] !== m[11] || m[2] !== m[14] ? m : (count('mac'), '<mac>'),
  );
  s = s.replace(/[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}(?![0-9A-Fa-f-])/g, (m, at: number, all: string) => {
    if (after(all, at, HEX_DASH)) return m;
    count('uuid');
    return names.of('uuid', m);
  });
  s = s.replace(/[0-9A-Fa-f]{16,}/g, (m) => (/\d/.test(m) && /[A-Fa-f]/.test(m) ? (count('id'), '<id>') : m));
  s = s.replace(/[\w-]{24,}/g, (m) => {
    if (!/\d/.test(m) || !/[a-z]/.test(m) || !/[A-Z]/.test(m)) return m;
    if (/^[A-Z][A-Z0-9]*(?:_[A-Za-z0-9]+)+$/.test(m)) return m;
    count('token');
    return '<token>';
  });
  s = s.replace(/(?:[A-Za-z0-9-]+\.)+local(?![\w.-])/g, (m, at: number, all: string) =>
    after(all, at, WORD_DOT_DASH) ? m : (count('host'), '<host>.local'),
  );

  // 17. IPv4, except a version number.
  s = s.replace(/\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}(?!\.?\d)/g, (m, at: number, all: string) => {
    if (after(all, at, DIGIT_DOT) || /version:?\s*$/i.test(all.slice(Math.max(0, at - 12), at))) return m;
    return address(m, false) ?? m;
  });

  // 18. IPv6.
  s = s.replace(/(?=[0-9A-Fa-f]{0,4}:)(?:[0-9A-Fa-f]{0,4}:){1,7}[0-9A-Fa-f]{0,4}(?:%[\w.-]+)?(?![\w:])/g, (m, at: number, all: string) => {
    if (after(all, at, WORD_COLON_DOT)) return m;
    if (!m.includes('::') && m.split(':').length < 3) return m;
    return well_formed_ipv6(m) ? address(m, true) ?? m : m;
  });

  return { text: s, counts };
}

const PATH_START = /(^|[\s"'=(\[{,;>|])(~\/|\/[^/\\\s]|[A-Za-z]:(?:\\\\?|\/)|\\\\\w)/gm;
const STAY = /^(?:\/(?:System|usr|bin|sbin|dev|Library|Applications)\/|\/opt\/homebrew\/|[A-Za-z]:[\\/]+(?:Windows|Program Files(?: \(x86\))?)(?:[\\/]|$))/i;
const TERMINATOR = /["'<>|\t\n]/g;
const EXT_END = /\.[A-Za-z0-9]{1,5}(?=$|[\s,;:)\]}]|\.(?:$|\s))/;

function replace_paths(s: string, known: RegExp[], count: (k: string) => void): string {
  let out = '';
  let from = 0;
  PATH_START.lastIndex = 0;
  for (let m = PATH_START.exec(s); m; m = PATH_START.exec(s)) {
    const start = m.index + m[1]!.length;
    if (start < from) continue;
    // Not right after an HTML entity ("&gt;/x" stays for the entity's sake).
    if (m[1] === ';' && /&(?:#\d+|#x[0-9a-f]+|[a-z]+)$/i.test(s.slice(Math.max(0, start - 10), start - 1))) continue;
    TERMINATOR.lastIndex = start;
    const term = TERMINATOR.exec(s);
    const run = s.slice(start, term ? term.index : s.length);
    let end = extent(run);
    for (const k of known) {
      const km = k.exec(s.slice(start, start + run.length + 1));
      if (km && km[0].length > end) end = km[0].length;
    }
    const path = run.slice(0, end);
    if (end === 0 || (!/[\\/]/.test(path.slice(1)) && !path.startsWith('~'))) continue;
    if (STAY.test(path)) continue;
    count('path');
    const last = path.split(/[\\/]/).at(-1) ?? '';
    out += s.slice(from, start) + `<path>${extension(last)}`;
    from = start + end;
    PATH_START.lastIndex = from;
  }
  return out + s.slice(from);
}

// Where a path candidate ends inside its run of text.
function extent(run: string): number {
  const words = run.split(' ');
  let upto = 0;
  for (let i = 1; i < words.length; i++) {
    const ahead = words.slice(i, i + 32);
    if (!ahead.some((w) => /[\\/]/.test(w))) break;
    upto = i;
  }
  let base = words.slice(0, upto + 1).join(' ');
  const lastSep = Math.max(base.lastIndexOf('/'), base.lastIndexOf('\\'));
  const lastPart = run.slice(lastSep + 1);
  const e = EXT_END.exec(lastPart);
  if (e) return lastSep + 1 + e.index + e[0].length;
  base = base.replace(/[.,;:!?)\]}]+$/, '');
  return base.length;
}

function replace_known(s: string, privates: readonly PrivateValue[], count: (k: string) => void): string {
  const values = new Map<string, string>();
  const add = (kind: string, raw: string, min: number) => {
    const text = raw.trim();
    if (text.length < min) return;
    const k = text.toLowerCase();
    if (!values.has(k)) values.set(k, `${kind}\u0000${text}`);
  };
  for (const p of privates) {
    add(p.kind, p.text, p.kind === 'title' ? 4 : 3);
    const v = p.text.trim();
    if (p.kind === 'file') {
      const parts = v.split(/[\\/]+/).filter(Boolean);
      const last = parts.at(-1) ?? '';
      if (last.length >= 4) add('file', last, 4);
      const bare = last.replace(EXT, '');
      if (bare.length >= 4) add('file', bare, 4);
      const parent = parts.length > 1 ? parts.at(-2)! : '';
      if (parent.length >= 4) add('file', parent, 4);
    } else if (p.kind === 'home') {
      const last = v.split(/[\\/]+/).filter(Boolean).at(-1) ?? '';
      if (last.length >= 3) add('user', last, 3);
    }
  }
  if (values.size === 0) return s;
  const list = [...values.values()].map((x) => x.split('\u0000') as [string, string]).sort((a, b) => b[1].length - a[1].length);
  const kinds = new Map(list.map(([kind, text]) => [text.toLowerCase().replace(/[\\/]+/g, '/'), kind]));
  const re = new RegExp(`(?:${list.map(([, text]) => sep_pattern(text)).join('|')})`, 'gi');
  return s.replace(re, (m, at: number, all: string) => {
    if (after(all, at, KNOWN_EDGE) || KNOWN_EDGE.test(all[at + m.length] ?? '')) return m;
    const kind = kinds.get(m.toLowerCase().replace(/[\\/]+/g, '/')) ?? 'file';
    count(kind);
    return kind === 'file' ? `<file>${extension(m)}` : `<${kind}>`;
  });
}

function replace_names(s: string, count: (k: string) => void): string {
  const swap = (value: string): boolean => value.trim() !== '' && !value.startsWith('<') && !NAME_KEEP.test(value.trim());
  // XML elements.
  s = s.replace(new RegExp(`(<|&lt;)((?:[\\w-]+:)?(?:${NAME_NAMES}))(>|&gt;)([^<&]*)(<|&lt;)/\\2(>|&gt;)`, 'gi'), (m, o, tag, c, text: string, o2, c2) => {
    if (!swap(text)) return m;
    count('name');
    return `${o}${tag}${c}<name>${o2}/${tag}${c2}`;
  });
  // Property lists: <key>name</key><string>value</string>.
  s = s.replace(new RegExp(`(<key>(?:${NAME_NAMES})</key>\\s*<string>)([^<]*)(</string>)`, 'gi'), (m, head, text: string, tailTag) => {
    if (!swap(text)) return m;
    count('name');
    return `${head}<name>${tailTag}`;
  });
  // JSON members.
  s = s.replace(new RegExp(`("(?:${NAME_NAMES})"\\s*:\\s*")((?:[^"\\\\]|\\\\.)*)(")`, 'gi'), (m, head, text: string, q) => {
    if (!swap(text)) return m;
    count('name');
    return `${head}<name>${q}`;
  });
  // Assignments.
  s = s.replace(new RegExp(`(^|[\\s,;{(\\[])((?:${NAME_NAMES})\\s*[:=][ \\t]*)([^,;\\n"'}\\]]*)`, 'gim'), (m, lead: string, head: string, value: string, at: number, all: string) => {
    if (!swap(value)) return m;
    // "Video name: …" style labels: the name is the second word after a capitalised one.
    const before = all.slice(Math.max(0, at - 40), at + lead.length);
    if (/(?:^|\n)[A-Z]\w*\s$/.test(before)) return m;
    count('name');
    const trail = /\s*$/.exec(value)![0];
    return `${lead}${head}<name>${trail}`;
  });
  return s;
}

// "## Replaced" and the counts, most first.
export function replaced_summary(counts: Counts): string {
  const list = Object.entries(counts).sort((a, b) => b[1] - a[1]);
  return list.length ? list.map(([k, n]) => `${k} ×${n}`).join(', ') : 'nothing';
}
