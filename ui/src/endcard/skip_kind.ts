// Which kind of skippable chapter a title names; the chapters part puts its
// own reading here when it starts.
export type SkipKind = 'intro' | 'recap' | 'preview' | 'trailer' | 'credits' | 'ad';

const PATTERNS: [SkipKind, string][] = [
  ['intro', 'intro(?:duction)?|opening(?:\\s+(?:credits|titles?|sequence|theme|song))?|op\\s*\\d*|main\\s+titles?|title\\s+sequence|заставка|опенинг|вступление|(?:вступительные|начальные)\\s+титры'],
  ['recap', 're-?cap|previously(?:\\s+on(?:\\s+.{0,40})?)?|ранее\\s+в(?:\\s+.{0,40})?|в\\s+предыдущих\\s+сериях?|краткое\\s+содержание|рекап'],
  ['preview', '(?:next\\s+episode\\s+)?preview|teaser|next\\s+time(?:\\s+on(?:\\s+.{0,40})?)?|анонс|в\\s+следующей\\s+серии'],
  ['trailer', 'trailers?|трейлеры?'],
  ['credits', '(?:end|ending|final|closing)?\\s*credits|ending(?:\\s+(?:song|theme))?|outro|ed\\s*\\d*|(?:финальные|заключительные|конечные)?\\s*титры|концовка|эндинг'],
  ['ad', 'ads?|advert(?:isement)?s?|sponsor(?:ed|ship)?|commercials?|реклама|спонсор'],
];

const FRAMED = PATTERNS.map(
  ([k, p]) => [k, new RegExp(`^\\s*(?:\\d{1,2}\\s*[.)\\-–—:]\\s*)?(?:${p})\\s*[.!…]*\\s*$`, 'iu')] as const,
);

export const skipKinds = {
  of: (title: string | null): SkipKind | null => {
    if (!title || title.trim().split(/\s+/).length > 5) return null;
    for (const [k, re] of FRAMED) if (re.test(title)) return k;
    return null;
  },
};
