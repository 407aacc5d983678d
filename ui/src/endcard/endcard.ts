// The end card with its countdown to the next entry, and the skip offer for
// intros, recaps, credits and the like.
import { computed, signal } from '@preact/signals';
import { same_path } from '../player/format';
import { is_unopenable } from '../player/open_failure';
import { PlayerStore, type Chapter } from '../player/store';
import { toast, toastState } from '../player/toast';
import { chrome, facade, links } from '../page_state/links';
import { playback, queue, type QueueEntry } from '../ops/playback';
import { chapter_skip_kind, type SkipKind } from '../playback/chapters';
import { t } from '../i18n/locale';

export const SKIP_WINDOW = 20;
export const FADE = 0.6;
export const COUNTDOWN_MS = 5000;
export const PREFETCH_S = 20;
export const ARRIVAL_MS = 8000;
export const ARRIVAL_STEP_MS = 100;

export interface SkipHint {
  kind: SkipKind;
  chapter: number;
  target: { chapter: Chapter } | { entry: QueueEntry };
  left: number;
  fade: number;
}

export interface SkipInput {
  hasFile: boolean;
  overlayOpen: boolean;
  chapters: Chapter[];
  position: number;
  duration: number;
  skipUsed: number;
  next: QueueEntry | null;
  currentPath: string | null;
  currentIndex: number;
  kindOf: (title: string | null) => SkipKind | null;
}

export function skip_hint(i: SkipInput): SkipHint | null {
  if (!i.hasFile || i.chapters.length === 0 || i.overlayOpen) return null;
  let ci = -1;
  for (let k = 0; k < i.chapters.length; k++) if (i.chapters[k]!.time <= i.position) ci = k;
  if (ci < 0) ci = 0;
  const ch = i.chapters[ci];
  if (!ch || ch.index === i.skipUsed) return null;
  const kind = i.kindOf(ch.title);
  if (!kind) return null;
  const nextCh = i.chapters[ci + 1];
  let target: SkipHint['target'];
  let end: number;
  if (nextCh) {
    target = { chapter: nextCh };
    end = nextCh.time;
  } else if (i.next && !(i.currentPath && same_path(i.next.path, i.currentPath)) && i.next.index !== i.currentIndex) {
    target = { entry: i.next };
    end = i.duration;
  } else return null;
  if (!(end > ch.time)) return null;
  const b = Math.min(end - ch.time, SKIP_WINDOW);
  const g = ch.time + b - i.position;
  if (g <= 0 || g > b) return null;
  return { kind, chapter: ch.index, target, left: g / b, fade: Math.min(1, g / FADE) };
}

// The queue entries beside the current one; past the ends only with repeat
// "all", wrapping.
export function neighbours(entries: QueueEntry[], pos: number, loop: string): { next: QueueEntry | null; prev: QueueEntry | null } {
  const at = entries.findIndex((e) => e.index === pos);
  if (at < 0 || entries.length === 0) return { next: null, prev: null };
  const wrap = loop === 'all' && entries.length > 1;
  const pick = (k: number) => (k >= 0 && k < entries.length ? entries[k]! : wrap ? entries[(k + entries.length) % entries.length]! : null);
  return { next: pick(at + 1), prev: pick(at - 1) };
}

// The queue as the end card offers it: without the files that failed to open.
function offered(): QueueEntry[] {
  const pos = PlayerStore.playlistPos.value;
  return queue.entries.value.filter((e) => e.index === pos || !is_unopenable(e.path));
}

function createEndCardStore() {
  const s = {
    advancing: signal(false),
    seq: signal(0),
    skipUsed: signal(-1),
    dismissed: signal(false),
  };
  const ended = computed(() => PlayerStore.hasFile.value && PlayerStore.eofReached.value && !links.backwardStepping());
  const around = computed(() => neighbours(offered(), PlayerStore.playlistPos.value, PlayerStore.loopMode.value));
  return {
    ...s,
    ended,
    shown: computed(() => ended.value && !s.dismissed.value),
    next: computed(() => (ended.value ? around.value.next : null)),
    prev: computed(() => (ended.value ? around.value.prev : null)),
    hint: computed(() =>
      skip_hint({
        hasFile: PlayerStore.hasFile.value,
        overlayOpen: chrome.overlayOpen.value,
        chapters: PlayerStore.chapters.value,
        position: PlayerStore.timePos.value,
        duration: PlayerStore.duration.value,
        skipUsed: s.skipUsed.value,
        next: around.value.next,
        currentPath: PlayerStore.filePath.value,
        currentIndex: PlayerStore.playlistPos.value,
        kindOf: (title) => chapter_skip_kind({ title }),
      }),
    ),
  };
}

export let EndCardStore = createEndCardStore();

let advanceTimer: ReturnType<typeof setTimeout> | undefined;
let watchTimer: ReturnType<typeof setInterval> | undefined;
let endedOnce = false;

export function skip_now(): void {
  const h = EndCardStore.hint.value;
  if (!h) return;
  EndCardStore.skipUsed.value = h.chapter;
  if ('chapter' in h.target) void playback.goToChapter(h.target.chapter);
  else void playback.playEntry(h.target.entry);
}

export function cancel_advance(): void {
  clearTimeout(advanceTimer);
  advanceTimer = undefined;
  EndCardStore.advancing.value = false;
}

export function dismiss_end_card(): void {
  cancel_advance();
  EndCardStore.dismissed.value = true;
}

function chapter_at(chapters: Chapter[], position: number): number {
  let ci = -1;
  for (const c of chapters) if (c.time <= position) ci = c.index;
  return ci < 0 && chapters[0] ? chapters[0].index : ci;
}

// On each position change.
export function end_card_time(): void {
  const s = EndCardStore;
  const pos = facade.position();
  if (s.skipUsed.value >= 0 && chapter_at(PlayerStore.chapters.value, pos) !== s.skipUsed.value) s.skipUsed.value = -1;
  const d = facade.duration();
  if (d > 0 && d - pos < PREFETCH_S) {
    const next = neighbours(offered(), PlayerStore.playlistPos.value, PlayerStore.loopMode.value).next;
    if (next) void queue.fetchPoster(next.path);
  }
}

export function end_card_path(): void {
  EndCardStore.skipUsed.value = -1;
}

export function on_ended(): void {
  if (endedOnce) return;
  endedOnce = true;
  const { next, prev } = neighbours(offered(), PlayerStore.playlistPos.value, PlayerStore.loopMode.value);
  void (async () => {
    if (next) await queue.fetchPoster(next.path);
    if (prev) await queue.fetchPoster(prev.path);
  })();
  if (!next || !queue.autoAdvance.value) return;
  const s = EndCardStore;
  s.advancing.value = true;
  s.seq.value += 1;
  clearTimeout(advanceTimer);
  advanceTimer = setTimeout(() => {
    advanceTimer = undefined;
    s.advancing.value = false;
    const target = neighbours(offered(), PlayerStore.playlistPos.value, PlayerStore.loopMode.value).next;
    if (!target) return;
    const old = PlayerStore.filePath.value;
    void playback.playEntry(target);
    watch_arrival(target, old);
  }, COUNTDOWN_MS);
}

// Says "Next: …" once the new file shows, unless something else was opened.
function watch_arrival(target: QueueEntry, old: string | null): void {
  clearInterval(watchTimer);
  let waited = 0;
  watchTimer = setInterval(() => {
    waited += ARRIVAL_STEP_MS;
    const cur = PlayerStore.filePath.value;
    const isNew = !!cur && same_path(cur, target.path);
    const isOld = !cur || (old !== null && same_path(cur, old));
    if (!isNew && !isOld) return stop_watch();
    if (isNew && !links.curtainClosed() && links.windowSteady() && toastState.value.toast === null) {
      toast(t('osd.next_file', { title: target.title }));
      return stop_watch();
    }
    if (waited >= ARRIVAL_MS) stop_watch();
  }, ARRIVAL_STEP_MS);
}

function stop_watch(): void {
  clearInterval(watchTimer);
  watchTimer = undefined;
}

export function on_not_ended(): void {
  endedOnce = false;
  EndCardStore.dismissed.value = false;
  cancel_advance();
}

// The card's "play this one" and Enter: the countdown stops first.
export function play_card(entry: QueueEntry): void {
  cancel_advance();
  void playback.playEntry(entry);
}

export function endcard_start(): () => void {
  return () => {
    cancel_advance();
    stop_watch();
  };
}

export function reset_end_card(): void {
  cancel_advance();
  stop_watch();
  endedOnce = false;
  EndCardStore = createEndCardStore();
}
