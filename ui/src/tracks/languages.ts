// The language table shared by the tracks, the subtitle search and the
// settings, and the small functions over it.

export interface Language {
  code: string;
  name: string;
  iso3: string[];
}

const L = (code: string, name: string, ...iso3: string[]): Language => ({ code, name, iso3 });

export const LANGUAGES: readonly Language[] = [
  L('ar', 'العربية', 'ara'), L('az', 'Azərbaycan', 'aze'), L('be', 'Беларуская', 'bel'),
  L('bg', 'Български', 'bul'), L('bn', 'বাংলা', 'ben'), L('bs', 'Bosanski', 'bos'), L('ca', 'Català', 'cat'),
  L('cs', 'Čeština', 'ces', 'cze'), L('da', 'Dansk', 'dan'), L('de', 'Deutsch', 'deu', 'ger'),
  L('el', 'Ελληνικά', 'ell', 'gre'), L('en', 'English', 'eng'), L('eo', 'Esperanto', 'epo'),
  L('es', 'Español', 'spa'), L('et', 'Eesti', 'est'), L('eu', 'Euskara', 'eus', 'baq'),
  L('fa', 'فارسی', 'fas', 'per'), L('fi', 'Suomi', 'fin'), L('fr', 'Français', 'fra', 'fre'),
  L('gl', 'Galego', 'glg'), L('he', 'עברית', 'heb'), L('hi', 'हिन्दी', 'hin'), L('hr', 'Hrvatski', 'hrv'),
  L('hu', 'Magyar', 'hun'), L('hy', 'Հայերեն', 'hye', 'arm'), L('id', 'Bahasa Indonesia', 'ind'),
  L('is', 'Íslenska', 'isl', 'ice'), L('it', 'Italiano', 'ita'), L('ja', '日本語', 'jpn'),
  L('ka', 'ქართული', 'kat', 'geo'), L('kk', 'Қазақша', 'kaz'), L('km', 'ភាសាខ្មែរ', 'khm'), L('ko', '한국어', 'kor'),
  L('ky', 'Кыргызча', 'kir'), L('lt', 'Lietuvių', 'lit'), L('lv', 'Latviešu', 'lav'),
  L('mk', 'Македонски', 'mkd', 'mac'), L('ml', 'മലയാളം', 'mal'), L('ms', 'Bahasa Melayu', 'msa', 'may'),
  L('nl', 'Nederlands', 'nld', 'dut'), L('no', 'Norsk', 'nor', 'nob'), L('pl', 'Polski', 'pol'),
  L('pt', 'Português', 'por'), L('pt-br', 'Português (Brasil)', 'pob'), L('ro', 'Română', 'ron', 'rum'),
  L('ru', 'Русский', 'rus'), L('si', 'සිංහල', 'sin'), L('sk', 'Slovenčina', 'slk', 'slo'),
  L('sl', 'Slovenščina', 'slv'), L('sq', 'Shqip', 'sqi', 'alb'), L('sr', 'Српски', 'srp'), L('sv', 'Svenska', 'swe'),
  L('ta', 'தமிழ்', 'tam'), L('te', 'తెలుగు', 'tel'), L('th', 'ไทย', 'tha'), L('tl', 'Tagalog', 'tgl'),
  L('tr', 'Türkçe', 'tur'), L('uk', 'Українська', 'ukr'), L('ur', 'اردو', 'urd'), L('uz', 'Oʻzbekcha', 'uzb'),
  L('vi', 'Tiếng Việt', 'vie'), L('zh', '中文', 'zho', 'chi'),
];

export const BY_CODE: ReadonlyMap<string, Language> = new Map(LANGUAGES.map((l) => [l.code, l]));
export const ISO3_TO_CODE: ReadonlyMap<string, string> = new Map(
  LANGUAGES.flatMap((l) => l.iso3.map((c) => [c, l.code] as [string, string])),
);

// Tokens seen in folder names that are not codes.
const ALIASES: Record<string, string> = { jap: 'ja', ua: 'uk' };

// A token of a file or folder name read as a table code.
export function lang_code(token: string): string | null {
  let t = token.toLowerCase();
  if (t.startsWith('[') || t.startsWith('(')) t = t.slice(1);
  if (t.endsWith(']') || t.endsWith(')')) t = t.slice(0, -1);
  const alias = ALIASES[t];
  if (alias !== undefined) return alias;
  const fromIso3 = ISO3_TO_CODE.get(t);
  if (fromIso3 !== undefined) return fromIso3;
  return BY_CODE.has(t) ? t : null;
}

// The comparable base of a language tag ("en-US", "eng", "pt_BR").
export function lang_base(text: string): string {
  const t = text.toLowerCase().trim();
  const cut = t.search(/[-_]/);
  const base = cut < 0 ? t : t.slice(0, cut);
  return ISO3_TO_CODE.get(base) ?? base;
}

export function lang_name(code: string): string {
  return BY_CODE.get(code)?.name ?? code;
}

// mpv's comma lists ("slang", "alang") as table codes where possible.
export function parse_lang_list(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(',')) {
    const part = raw.trim().toLowerCase();
    if (part === '') continue;
    const code = BY_CODE.has(part) ? part : ISO3_TO_CODE.get(part) ?? part;
    if (!out.includes(code)) out.push(code);
  }
  return out;
}

// Each code followed by its three-letter codes, for writing "alang"/"slang".
export function expand_lang_codes(codes: string[]): string {
  return codes.flatMap((c) => [c, ...(BY_CODE.get(c)?.iso3 ?? [])]).join(',');
}

const SERVICE_CODES: Record<string, string> = { zh: 'zh-cn,zh-tw', pt: 'pt-pt', az: 'az-az' };

export function subtitle_service_code(code: string): string {
  return SERVICE_CODES[code] ?? code;
}

// The language picker's list for a typed query.
export function filter_languages(query: string, exclude: readonly string[] = []): Language[] {
  const q = query.trim().toLowerCase();
  const pool = LANGUAGES.filter((l) => !exclude.includes(l.code));
  if (q === '') return pool;
  const rank = (l: Language): number =>
    q === l.code || l.iso3.includes(q) ? 0 : l.name.toLowerCase().startsWith(q) ? 1 : 2;
  const hits = pool.filter(
    (l) => l.name.toLowerCase().includes(q) || l.code.startsWith(q) || l.iso3.some((c) => c.startsWith(q)),
  );
  return hits
    .map((l, i) => ({ l, i, r: rank(l) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map((x) => x.l);
}
