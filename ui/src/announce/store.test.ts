import { split_call } from '../page_state/test_native';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AnnouncementStore as S,
  RECORD_KEY,
  checkAnnouncements,
  closeAnnouncementPost,
  closeAnnouncementToast,
  dismissAnnouncement,
  openAnnouncementPost,
  pickStartEntry,
  pickTitlebarEntry,
  reset_announcements,
  runAnnouncementAction,
  scheduleAnnouncements,
  setAnnouncementsEnabled,
  showContext,
  startAnnouncements,
} from './store';
import { announcementMediaUrl } from './media';
import { UiStore } from '../page_state/ui_store';
import { signal } from '@preact/signals';
import { set as set_language } from '../i18n/locale';

const BASE = 'https://halvane.app/announce/feed.json';

function raw(id: string, show: Record<string, unknown>, extra: Record<string, unknown> = {}) {
  return { id, show, label: { en: id }, short: { en: `${id} short` }, post: { title: { en: `${id} title` } }, ...extra };
}
const view = (entries: unknown[], refused = false) => ({ serial: 3, base: BASE, entries, devOrigin: null, refused });

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}
let calls: Call[] = [];
let answers: Record<string, unknown> = {};

function native(): void {
  calls = [];
  const hv = {
    postMessage(message: string): Promise<unknown> {
      const { cmd, args } = split_call(message);
      const a = JSON.parse(args) as Record<string, unknown>;
      calls.push({ cmd, args: a });
      const v = answers[cmd];
      if (v === undefined) return Promise.reject(`Command ${cmd} not found`);
      const out = typeof v === 'function' ? (v as (a: unknown) => unknown)(a) : v;
      if (out instanceof Error) return Promise.reject(out.message);
      if (out && typeof out === 'object' && 'hvBytes' in out) return Promise.resolve(out);
      return Promise.resolve(JSON.stringify(out));
    },
  };
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { hv } };
}

const ctx = {
  start: signal(true),
  covered: signal(false),
  mini: signal(false),
  fullscreen: signal(false),
  casting: signal(false),
};
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;

let stop: (() => void) | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  reset_announcements();
  set_language('en');
  ctx.start.value = true;
  ctx.covered.value = false;
  ctx.mini.value = false;
  ctx.fullscreen.value = false;
  ctx.casting.value = false;
  Object.assign(showContext, {
    startScreen: () => ctx.start.value,
    covered: () => ctx.covered.value,
    mini: () => ctx.mini.value,
    fullscreen: () => ctx.fullscreen.value,
    casting: () => ctx.casting.value,
    inRoom: () => false,
  });
  answers = { 'plugin:app|version': '1.52.0', announce_first_start: false, announce_cached: view([]), announce_fetch: view([]) };
  native();
});

afterEach(() => {
  stop?.();
  stop = null;
  closeAnnouncementPost();
  vi.useRealTimers();
});

// One run of the program: start-up, then the rules.
async function run_page(): Promise<void> {
  stop?.();
  reset_announcements();
  native();
  await startAnnouncements();
  stop = scheduleAnnouncements();
}
const record = () => JSON.parse(localStorage.getItem(RECORD_KEY)!);

describe('start-up and checks', () => {
  it('a first run stores the version; a later version adds the after-update moment, at the first attempt only', async () => {
    const entries = [
      raw('upd', { auto: { as: 'notification', when: 'after-update' } }),
      raw('later', { auto: { as: 'notification', when: 'start-screen' } }),
    ];
    answers.announce_fetch = view(entries);
    await run_page();
    expect(record()).toEqual({ enabled: true, shown: {}, dismissed: [], lastVersion: '1.52.0' });
    await vi.advanceTimersByTimeAsync(5100);
    expect(S.toast.value?.entry.id).toBe('later');

    localStorage.setItem(RECORD_KEY, JSON.stringify({ lastVersion: '1.51.0', shown: { later: 1 }, dismissed: [7, 'x'] }));
    await run_page();
    expect(record()).toMatchObject({ enabled: true, dismissed: ['x'], lastVersion: '1.52.0' });
    await vi.advanceTimersByTimeAsync(5100);
    expect(S.toast.value?.entry.id).toBe('upd');
    closeAnnouncementToast();
    await vi.advanceTimersByTimeAsync(10);
    // Only "start-screen" entries after the first attempt; "later" has had its one showing.
    expect(S.toast.value).toBeNull();
  });

  it('uses the kept entries at once and fresh ones 5 s later, then every six hours', async () => {
    answers.announce_cached = view([raw('kept', { titlebar: {} })]);
    answers.announce_fetch = view([raw('fresh', { titlebar: { emphasis: 'accent' } })]);
    await run_page();
    expect(pickTitlebarEntry()?.id).toBe('kept');
    expect(count('announce_fetch')).toBe(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(pickTitlebarEntry()?.id).toBe('fresh');
    expect(S.checked.value).toBe(true);
    await vi.advanceTimersByTimeAsync(6 * 3600 * 1000);
    expect(count('announce_fetch')).toBe(2);
  });

  it('a refused feed is asked for once more after five minutes', async () => {
    answers.announce_fetch = view([], true);
    await run_page();
    await vi.advanceTimersByTimeAsync(5000);
    expect(count('announce_fetch')).toBe(1);
    await vi.advanceTimersByTimeAsync(300 * 1000);
    expect(count('announce_fetch')).toBe(2);
    await vi.advanceTimersByTimeAsync(3600 * 1000);
    expect(count('announce_fetch')).toBe(2);
  });

  it('failures change nothing and still count as checked', async () => {
    answers.announce_cached = view([raw('kept', { titlebar: {} })]);
    answers.announce_fetch = new Error('boom');
    answers.announce_first_start = new Error('boom');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await run_page();
    await vi.advanceTimersByTimeAsync(5000);
    expect(pickTitlebarEntry()?.id).toBe('kept');
    expect(S.checked.value).toBe(true);
    expect(S.firstStart.value).toBe(false);
    warn.mockRestore();
  });

  it('switched off: nothing is asked for, the surfaces empty at once', async () => {
    answers.announce_cached = view([raw('kept', { titlebar: {}, start: {} })]);
    await run_page();
    openAnnouncementPost(S.entries.value[0]!);
    setAnnouncementsEnabled(false);
    expect([pickTitlebarEntry(), pickStartEntry(), S.post.value, UiStore.announcing.value]).toEqual([null, null, null, false]);
    expect(record().enabled).toBe(false);
    await run_page();
    await vi.advanceTimersByTimeAsync(7 * 3600 * 1000);
    expect(count('announce_cached') + count('announce_fetch')).toBe(0);
    expect(count('announce_first_start')).toBe(1);
    setAnnouncementsEnabled(true);
    await vi.advanceTimersByTimeAsync(5000);
    expect(count('announce_fetch')).toBe(1);
  });
});

describe('surfaces', () => {
  it('are blocked on a first start, in the mini player and while casting', async () => {
    answers.announce_cached = view([raw('a', { titlebar: {}, start: {} })]);
    answers.announce_first_start = true;
    await run_page();
    expect(pickTitlebarEntry()).toBeNull();
    S.firstStart.value = false;
    expect(pickTitlebarEntry()?.id).toBe('a');
    for (const flag of [ctx.mini, ctx.casting, ctx.fullscreen]) {
      flag.value = true;
      expect([pickTitlebarEntry(), pickStartEntry()]).toEqual([null, null]);
      flag.value = false;
    }
  });

  it('the badge keeps its entry while the start screen is on view; a dismissal leaves the title bar', async () => {
    answers.announce_cached = view([raw('a', { titlebar: {}, start: {} })]);
    answers.announce_fetch = view([raw('b', { titlebar: {}, start: {} })]);
    await run_page();
    await vi.advanceTimersByTimeAsync(5000);
    expect([pickTitlebarEntry()?.id, pickStartEntry()?.id]).toEqual(['b', 'a']);
    ctx.start.value = false;
    ctx.start.value = true;
    expect(pickStartEntry()?.id).toBe('b');
    dismissAnnouncement(S.entries.value[0]!);
    expect([pickTitlebarEntry()?.id, pickStartEntry()]).toEqual(['b', null]);
    expect(record().dismissed).toEqual(['b']);
  });

  it('shows an entry at most `times` times across runs, once per run', async () => {
    answers.announce_fetch = view([raw('twice', { auto: { as: 'post', when: 'start-screen', times: 2 } })]);
    for (const shows of [true, true, false]) {
      await run_page();
      await vi.advanceTimersByTimeAsync(5100);
      expect(S.post.value?.entry.id === 'twice').toBe(shows);
      closeAnnouncementPost();
      await vi.advanceTimersByTimeAsync(10);
      expect(S.post.value).toBeNull();
    }
    expect(record().shown).toEqual({ twice: 2 });
  });

  it('waits the delay while the start screen stays; leaving it starts the wait over', async () => {
    answers.announce_fetch = view([raw('slow', { auto: { as: 'notification', when: 'launch', delay: 30, autoClose: 10 } })]);
    await run_page();
    await vi.advanceTimersByTimeAsync(5000 + 20_000);
    ctx.start.value = false;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(S.toast.value).toBeNull();
    ctx.start.value = true;
    await vi.advanceTimersByTimeAsync(29_000);
    expect(S.toast.value).toBeNull();
    ctx.covered.value = true;
    await vi.advanceTimersByTimeAsync(40_000);
    expect(S.toast.value).toBeNull();
    ctx.covered.value = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(S.toast.value).toMatchObject({ autoClose: 10 });
    // A toast closes, without a dismissal, when the window goes fullscreen.
    ctx.fullscreen.value = true;
    expect(S.toast.value).toBeNull();
    expect(record()).toMatchObject({ shown: { slow: 1 }, dismissed: [] });
  });

  it('runs actions: dismiss, and open in the current language falling back to English', async () => {
    answers['plugin:opener|open_url'] = null;
    await run_page();
    const item = { ...S.entries.value[0], id: 'x' } as never;
    set_language('ru');
    await runAnnouncementAction(item, { kind: 'open', label: { en: 'Go' }, url: { en: 'https://halvane.app/en', zh: 'https://halvane.app/zh' } });
    set_language('zh');
    await runAnnouncementAction(item, { kind: 'open', label: { en: 'Go' }, url: { en: 'https://halvane.app/en', zh: 'https://halvane.app/zh' } });
    expect(calls.filter((c) => c.cmd === 'plugin:opener|open_url').map((c) => c.args.url)).toEqual([
      'https://halvane.app/en',
      'https://halvane.app/zh',
    ]);
  });

  it('a late answer of an older check is ignored', async () => {
    let release: ((v: string) => void) | null = null;
    await run_page();
    answers.announce_fetch = () => view([raw('new', { titlebar: {} })]);
    const hv = (window as any).webkit.messageHandlers.hv;
    const plain = hv.postMessage.bind(hv);
    hv.postMessage = (m: string) =>
      split_call(m).cmd === 'announce_fetch' && !release ? new Promise((r) => (release = r)) : plain(m);
    const first = checkAnnouncements();
    await checkAnnouncements();
    release!(JSON.stringify(view([raw('old', { titlebar: {} })])));
    await first;
    expect(pickTitlebarEntry()?.id).toBe('new');
  });
});

describe('media', () => {
  it('downloads a file once per page, again after a failure, and without a digest only when the feed gives none', async () => {
    const make = vi.fn(() => 'blob:x');
    (URL as any).createObjectURL = make;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let fail = true;
    answers.announce_media = () => (fail ? new Error('checksum') : { hvBytes: btoa('png') });
    const url = 'https://halvane.app/a.png';
    expect(await announcementMediaUrl(url, 'a'.repeat(64), 'image/*')).toBeNull();
    fail = false;
    const [a, b] = await Promise.all([announcementMediaUrl(url, 'a'.repeat(64), 'image/*'), announcementMediaUrl(url, 'a'.repeat(64), 'image/*')]);
    expect([a, b]).toEqual(['blob:x', 'blob:x']);
    expect(count('announce_media')).toBe(2);
    expect(calls.find((c) => c.cmd === 'announce_media')!.args).toEqual({ url, sha256: 'a'.repeat(64) });
    const vtt = 'https://halvane.app/en.vtt';
    expect(await announcementMediaUrl(vtt, null, 'text/vtt')).toBe('blob:x');
    expect(calls.filter((c) => c.cmd === 'announce_media').at(-1)!.args).toEqual({ url: vtt, sha256: null });
    expect(warn.mock.calls.map((c) => c[0])).toContain('announcement media not loaded:');
    warn.mockRestore();
  });
});
