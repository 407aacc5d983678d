// The announcements of this page: the checked entries, what the user has
// seen and dismissed, when the native side is asked for fresh ones, and which
// entry each surface shows.
import { effect, signal } from '@preact/signals';
import { invoke } from '../native';
import { report_unexpected } from '../player/unexpected';
import { current } from '../i18n/locale';
import { is_obj, read_json, write_json } from '../player/storage';
import { open_url } from '../native/system';
import { UiStore } from '../page_state/ui_store';
import { forget_media_for_tests } from './media';
import { validateAnnouncements, type AnnouncementAction, type AnnouncementItem, type Moment } from './content';

export const RECORD_KEY = 'halvane.announce';
const FIRST_CHECK_MS = 5000;
const CHECK_EVERY_MS = 6 * 3600 * 1000;
const RETRY_MS = 300 * 1000;

export interface Shown {
  entry: AnnouncementItem;
  autoClose: number;
  seq: number;
}

interface Memory {
  shown: Record<string, number>;
  dismissed: string[];
}

export interface AnnounceView {
  serial: number;
  base: string;
  entries: unknown[] | null;
  devOrigin: string | null;
  refused: boolean;
}

export const AnnouncementStore = {
  enabled: signal(true),
  entries: signal<AnnouncementItem[]>([]),
  startEntries: signal<AnnouncementItem[]>([]),
  memory: signal<Memory>({ shown: {}, dismissed: [] }),
  firstStart: signal(false),
  checked: signal(false),
  toast: signal<Shown | null>(null),
  post: signal<Shown | null>(null),
};

// What the surfaces depend on in the rest of the page; the page hands it in
// at its start.
export interface AnnounceContext {
  fullscreen(): boolean;
  mini(): boolean;
  casting(): boolean;
  inRoom(): boolean;
  startScreen(): boolean;
  covered(): boolean;
}

export const showContext = {} as AnnounceContext;

export function wire_announce_context(ports: AnnounceContext): void {
  Object.assign(showContext, ports);
}

// Values of this run only.
const run = {
  version: '',
  lastVersion: null as string | null,
  moments: ['launch', 'start-screen'] as Moment[],
  autoShown: new Set<string>(),
  attempted: false,
  seq: 0,
  checkSeq: 0,
  retry: undefined as ReturnType<typeof setTimeout> | undefined,
};

// ---- the stored record ----

// Set once the page's start-up has read the record; from then on this store
// holds it.
let started = false;

function load_record(): void {
  const v = read_json(RECORD_KEY);
  if (!is_obj(v)) return;
  const s = AnnouncementStore;
  s.enabled.value = v.enabled !== false;
  s.memory.value = {
    shown: is_obj(v.shown) ? ({ ...v.shown } as Record<string, number>) : {},
    dismissed: Array.isArray(v.dismissed) ? v.dismissed.filter((x): x is string => typeof x === 'string') : [],
  };
  run.lastVersion = typeof v.lastVersion === 'string' ? v.lastVersion : null;
}

// The settings switch may come before the page's start: what is stored is
// read first, so that nothing of it is lost.
export function ensureRecordLoaded(): void {
  if (!started) load_record();
}

function save_record(): void {
  const s = AnnouncementStore;
  write_json(RECORD_KEY, {
    enabled: s.enabled.value,
    shown: s.memory.value.shown,
    dismissed: s.memory.value.dismissed,
    lastVersion: run.version || run.lastVersion,
  });
}

// ---- views from the native side ----

function apply_view(view: AnnounceView | null): void {
  if (!view) return;
  AnnouncementStore.entries.value = validateAnnouncements(view.entries ?? [], typeof view.base === 'string' ? view.base : '');
}

async function ask<T>(cmd: string, run: () => Promise<T>): Promise<T | null> {
  try {
    return await run();
  } catch (err) {
    report_unexpected(`announce: ${cmd}`, err);
    return null;
  }
}

export async function startAnnouncements(): Promise<void> {
  const s = AnnouncementStore;
  load_record();
  started = true;
  const version = await ask('plugin:app|version', () => invoke('plugin:app|version'));
  run.version = typeof version === 'string' ? version : '';
  run.moments = ['launch', 'start-screen'];
  if (run.lastVersion !== null && run.version && run.lastVersion !== run.version) run.moments.push('after-update');
  s.firstStart.value = (await ask('announce_first_start', () => invoke('announce_first_start'))) === true;
  if (s.enabled.value) apply_view(await ask('announce_cached', () => invoke('announce_cached')));
  s.startEntries.value = s.entries.value;
  save_record();
}

function cancel_retry(): void {
  clearTimeout(run.retry);
  run.retry = undefined;
}

export async function checkAnnouncements(retry = true): Promise<void> {
  const s = AnnouncementStore;
  if (!s.enabled.value) return;
  const seq = ++run.checkSeq;
  const view = await ask('announce_fetch', () => invoke('announce_fetch'));
  // A later check has the newer answer; a switch-off while this one ran wins.
  if (seq !== run.checkSeq || !s.enabled.value) return;
  apply_view(view);
  s.checked.value = true;
  cancel_retry();
  if (view?.refused && retry) run.retry = setTimeout(() => void checkAnnouncements(false), RETRY_MS);
  if (!showContext.startScreen()) s.startEntries.value = s.entries.value;
}

// ---- picking ----

function blocked(): boolean {
  const c = showContext;
  return AnnouncementStore.firstStart.value || c.fullscreen() || c.mini() || c.casting() || c.inRoom();
}

const dismissed = (id: string) => AnnouncementStore.memory.value.dismissed.includes(id);

export function pickTitlebarEntry(): AnnouncementItem | null {
  if (blocked()) return null;
  return AnnouncementStore.entries.value.find((e) => e.show.titlebar) ?? null;
}

export function pickStartEntry(): AnnouncementItem | null {
  if (blocked()) return null;
  return AnnouncementStore.startEntries.value.find((e) => e.show.start && !dismissed(e.id)) ?? null;
}

export function pickAutoEntry(moments: readonly Moment[]): AnnouncementItem | null {
  if (blocked() || !showContext.startScreen() || showContext.covered()) return null;
  const shown = AnnouncementStore.memory.value.shown;
  return (
    AnnouncementStore.entries.value.find((e) => {
      const a = e.show.auto;
      if (!a || !moments.includes(a.when) || dismissed(e.id) || run.autoShown.has(e.id)) return false;
      const count = shown[e.id];
      return (typeof count === 'number' ? count : 0) < a.times;
    }) ?? null
  );
}

// ---- toast and post ----

export function closeAnnouncementToast(): void {
  AnnouncementStore.toast.value = null;
}

export function openAnnouncementPost(item: AnnouncementItem, autoClose = 0): void {
  closeAnnouncementToast();
  AnnouncementStore.post.value = { entry: item, autoClose, seq: ++run.seq };
  UiStore.announcing.value = true;
}

export function closeAnnouncementPost(): void {
  AnnouncementStore.post.value = null;
  UiStore.announcing.value = false;
}

export function dismissAnnouncement(item: AnnouncementItem): void {
  const s = AnnouncementStore;
  const m = s.memory.value;
  if (!m.dismissed.includes(item.id)) s.memory.value = { ...m, dismissed: [...m.dismissed, item.id] };
  if (s.toast.value?.entry.id === item.id) closeAnnouncementToast();
  if (s.post.value?.entry.id === item.id) closeAnnouncementPost();
  save_record();
}

export async function runAnnouncementAction(item: AnnouncementItem, action: AnnouncementAction): Promise<void> {
  if (action.kind === 'dismiss') return dismissAnnouncement(item);
  await open_url(action.url[current()] ?? action.url.en, 'announce: opening the link failed:');
}

function show_automatically(item: AnnouncementItem): void {
  const s = AnnouncementStore;
  run.autoShown.add(item.id);
  const m = s.memory.value;
  const count = m.shown[item.id];
  s.memory.value = { ...m, shown: { ...m.shown, [item.id]: (typeof count === 'number' ? count : 0) + 1 } };
  save_record();
  const auto = item.show.auto!;
  if (auto.as === 'post') openAnnouncementPost(item, auto.autoClose);
  else s.toast.value = { entry: item, autoClose: auto.autoClose, seq: ++run.seq };
}

// ---- switching ----

export function setAnnouncementsEnabled(on: boolean): void {
  const s = AnnouncementStore;
  ensureRecordLoaded();
  s.enabled.value = on;
  if (!on) {
    s.entries.value = [];
    s.startEntries.value = [];
    closeAnnouncementToast();
    closeAnnouncementPost();
  }
  save_record();
}

// ---- the rules ----

export function scheduleAnnouncements(): () => void {
  const s = AnnouncementStore;
  const stops: (() => void)[] = [];
  // Checks while enabled: the first soon, then every six hours.
  stops.push(
    effect(() => {
      if (!s.enabled.value) return;
      const first = setTimeout(() => void checkAnnouncements(), FIRST_CHECK_MS);
      const every = setInterval(() => void checkAnnouncements(), CHECK_EVERY_MS);
      return () => {
        clearTimeout(first);
        clearInterval(every);
        cancel_retry();
      };
    }),
  );
  // The start screen's badge stays as it was while the screen is on view.
  let wasStart = false;
  stops.push(
    effect(() => {
      const start = showContext.startScreen();
      if (start && !wasStart) s.startEntries.value = [...s.entries.peek()];
      wasStart = start;
    }),
  );
  stops.push(
    effect(() => {
      if (!showContext.startScreen() || showContext.fullscreen() || showContext.mini()) closeAnnouncementToast();
    }),
  );
  // Automatic showing, after the entry's delay, while nothing changes.
  stops.push(
    effect(() => {
      if (!s.enabled.value || !s.checked.value || s.toast.value || s.post.value) return;
      const moments: Moment[] = run.attempted ? ['start-screen'] : run.moments;
      const item = pickAutoEntry(moments);
      if (!item) return;
      const wait = setTimeout(() => {
        run.attempted = true;
        if (pickAutoEntry(moments)?.id === item.id) show_automatically(item);
      }, item.show.auto!.delay * 1000);
      return () => clearTimeout(wait);
    }),
  );
  return () => {
    for (const stop of stops) stop();
    cancel_retry();
  };
}

// A fresh page for tests, media cache included.
export function reset_announcements(): void {
  const s = AnnouncementStore;
  s.enabled.value = true;
  s.entries.value = [];
  s.startEntries.value = [];
  s.memory.value = { shown: {}, dismissed: [] };
  s.firstStart.value = false;
  s.checked.value = false;
  s.toast.value = null;
  s.post.value = null;
  cancel_retry();
  started = false;
  Object.assign(run, { version: '', lastVersion: null, moments: ['launch', 'start-screen'], attempted: false, seq: 0, checkSeq: 0 });
  run.autoShown.clear();
  forget_media_for_tests();
}
