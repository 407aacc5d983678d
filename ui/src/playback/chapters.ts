// Chapters: the list, labels, going to one, and the kinds (intro, credits
// and the like) that the skip button offers to jump over.
import { format_chapter_time, Generation } from '../player/format';
import { mpv_command } from '../player/mpv';
import { PlayerStore, type Chapter } from '../player/store';
import { toast } from '../player/toast';
import { read_number, read_text } from '../player/mpv_read';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export type SkipKind = 'intro' | 'recap' | 'preview' | 'trailer' | 'credits' | 'ad';

const KIND_PATTERNS: [SkipKind, string][] = [
  ['intro', String.raw`intro(?:duction)?|opening(?:\s+(?:credits|titles?|sequence|theme|song))?|op\s*\d*|main\s+titles?|title\s+sequence|заставка|опенинг|вступление|(?:вступительные|начальные)\s+титры`],
  ['recap', String.raw`re-?cap|previously(?:\s+on(?:\s+.{0,40})?)?|ранее\s+в(?:\s+.{0,40})?|в\s+предыдущих\s+сериях?|краткое\s+содержание|рекап`],
  ['preview', String.raw`(?:next\s+episode\s+)?preview|teaser|next\s+time(?:\s+on(?:\s+.{0,40})?)?|анонс|в\s+следующей\s+серии`],
  ['trailer', String.raw`trailers?|трейлеры?`],
  ['credits', String.raw`(?:end|ending|final|closing)?\s*credits|ending(?:\s+(?:song|theme))?|outro|ed\s*\d*|(?:финальные|заключительные|конечные)?\s*титры|концовка|эндинг`],
  ['ad', String.raw`ads?|advert(?:isement)?s?|sponsor(?:ed|ship)?|commercials?|реклама|спонсор`],
];

// The whole title must be the kind, give or take a leading number and
// trailing dots.
const KINDS: [SkipKind, RegExp][] = KIND_PATTERNS.map(([kind, p]) => [
  kind,
  new RegExp(String.raw`^\s*(?:\d{1,2}\s*[.)\-–—:]\s*)?(?:` + p + String.raw`)\s*[.!…]*\s*$`, 'iu'),
]);

export const skip_label = (kind: SkipKind): string => t(`skip.${kind}`);

export function chapter_skip_kind(chapter: Pick<Chapter, 'title'>): SkipKind | null {
  const title = chapter.title;
  if (!title) return null;
  if (title.trim().split(/\s+/).length > 5) return null;
  return KINDS.find(([, re]) => re.test(title))?.[0] ?? null;
}

export function chapter_label(chapter: Chapter): string {
  return chapter.title ?? t('chapter.generic', { n: chapter.index + 1 });
}

export function chapter_at(chapters: readonly Chapter[], time: number): Chapter | null {
  let found: Chapter | null = null;
  for (const c of chapters) if (c.time <= time) found = c;
  return found ?? chapters[0] ?? null;
}

const generation = new Generation();

export async function read_chapters(): Promise<void> {
  const stale = generation.begin();
  let list: Chapter[] = [];
  try {
    const count = (await read_number('chapter-list/count', 'int64')) ?? 0;
    for (let n = 0; n < count; n++) {
      const time = await read_number(`chapter-list/${n}/time`);
      if (time === null) continue;
      const raw = (await read_text(`chapter-list/${n}/title`))?.trim() ?? '';
      list.push({ index: n, time, title: raw === '' || raw === '(unnamed)' ? null : raw });
    }
  } catch {
    list = [];
  }
  if (!stale()) PlayerStore.chapters.value = list;
}

export async function go_to_chapter(index: number): Promise<void> {
  const c = PlayerStore.chapters.value.find((x) => x.index === index);
  if (!c) return;
  await mpv_command('set', ['chapter', String(index)]).catch(unexpected('playback/chapters: mpv_command set'));
  PlayerStore.chapterIndex.value = index;
  toast(chapter_label(c), { sub: format_chapter_time(c.time) });
}

export async function step_chapter(direction: 1 | -1): Promise<void> {
  const s = PlayerStore;
  const chapters = s.chapters.value;
  if (!s.hasFile.value || chapters.length === 0) return;
  const base = s.chapterIndex.value >= 0 ? s.chapterIndex.value : (chapter_at(chapters, s.timePos.value)?.index ?? 0);
  const target = base + direction;
  if (target > chapters[chapters.length - 1]!.index) return;
  await go_to_chapter(Math.max(0, target));
}
