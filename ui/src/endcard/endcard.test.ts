import { skip_hint, neighbours, type SkipInput, EndCardStore, reset_end_card, on_ended, on_not_ended, end_card_time, skip_now, endcard_start } from './endcard';
import { chapter_skip_kind } from '../playback/chapters';
import { playback, queue, type QueueEntry } from '../ops/playback';
import { reset_player_store, PlayerStore } from '../player/store';
import { apply_property } from '../player/properties';
import { toastState } from '../player/toast';
import { wire_test_ports } from '../page/test_ports';

// Stand-ins for the page around the module.
wire_test_ports();

const entries: QueueEntry[] = [0, 1, 2].map((i) => ({ index: i, path: `/v/e${i}.mkv`, title: `Episode ${i + 1}`, named: false }));
const chapters = (list: [number, string][]) => list.map(([time, title], index) => ({ index, time, title }));
const base = (over: Partial<SkipInput>): SkipInput => ({
  hasFile: true,
  overlayOpen: false,
  chapters: [],
  position: 0,
  duration: 1500,
  skipUsed: -1,
  next: null,
  currentPath: '/v/e0.mkv',
  currentIndex: 0,
  kindOf: (title) => chapter_skip_kind({ title }),
  ...over,
});

describe('skip offer', () => {
  const opening = chapters([[0, 'Opening'], [90, 'Part A'], [1400, 'Credits']]);
  it.each([
    [0, 1],
    [10, 1],
    [19.7, 0.5],
    [20, null],
    [45, null],
  ])('a 90 s Opening at %s s: fade %s', (position, fade) => {
    const h = skip_hint(base({ chapters: opening, position }));
    if (fade === null) expect(h).toBe(null);
    else {
      expect(h?.kind).toBe('intro');
      expect(h?.fade).toBeCloseTo(fade, 6);
    }
  });

  it('a 12 s Recap shows for its whole length', () => {
    const c = chapters([[0, 'Recap'], [12, 'Story']]);
    expect(skip_hint(base({ chapters: c, position: 11.9 }))?.kind).toBe('recap');
    expect(skip_hint(base({ chapters: c, position: 12 }))).toBe(null);
  });

  it('last chapter credits: next episode with a next entry, nothing without', () => {
    const h = skip_hint(base({ chapters: opening, position: 1405, next: entries[1]! }));
    expect(h?.target).toEqual({ entry: entries[1] });
    expect(skip_hint(base({ chapters: opening, position: 1405 }))).toBe(null);
    // the next entry being the file itself is no target
    expect(skip_hint(base({ chapters: opening, position: 1405, next: entries[0]! }))).toBe(null);
  });


  it('is hidden while an overlay is open and for the chapter already skipped', () => {
    expect(skip_hint(base({ chapters: opening, position: 5, overlayOpen: true }))).toBe(null);
    expect(skip_hint(base({ chapters: opening, position: 5, skipUsed: 0 }))).toBe(null);
  });
});

describe('neighbours', () => {
  it.each([
    [0, 'off', [1, null]],
    [2, 'off', [null, 1]],
    [2, 'all', [0, 1]],
    [0, 'all', [1, 2]],
  ])('at %s with repeat %s', (pos, loop, [n, p]) => {
    const r = neighbours(entries, pos as number, loop as string);
    expect([r.next?.index ?? null, r.prev?.index ?? null]).toEqual([n, p]);
  });
});

describe('end card flow', () => {
  const original = { ...playback };
  let played: number[];
  let stop: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    reset_player_store();
    reset_end_card();
    stop = endcard_start();
    queue.entries.value = entries;
    queue.autoAdvance.value = true;
    played = [];
    playback.playEntry = async (e) => {
      played.push(e.index);
      apply_property('path', e.path);
      apply_property('playlist-pos', e.index);
    };
    playback.goToChapter = (c) => void played.push(100 + c.index);
    apply_property('filename', 'e0.mkv');
    apply_property('path', '/v/e0.mkv');
    apply_property('playlist-pos', 0);
  });
  afterEach(() => {
    stop();
    Object.assign(playback, original);
    vi.useRealTimers();
  });

  it('counts down five seconds, plays the next entry and says so once it shows', () => {
    apply_property('eof-reached', true);
    on_ended();
    expect([EndCardStore.shown.value, EndCardStore.advancing.value, EndCardStore.next.value?.index]).toEqual([true, true, 1]);
    vi.advanceTimersByTime(4999);
    expect(played).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(played).toEqual([1]);
    vi.advanceTimersByTime(100);
    expect(toastState.value.toast?.text).toBe('Next: Episode 2');
  });

  it('a file that failed to open is not offered next', async () => {
    const { unopenable } = await import('../player/open_failure');
    unopenable.value = new Set(['/v/e1.mkv']);
    apply_property('eof-reached', true);
    expect(EndCardStore.next.value?.index).toBe(2);
    unopenable.value = new Set();
  });

  it('with auto-advance off both cards show and nothing counts', () => {
    queue.autoAdvance.value = false;
    apply_property('playlist-pos', 1);
    apply_property('eof-reached', true);
    on_ended();
    expect([EndCardStore.next.value?.index, EndCardStore.prev.value?.index, EndCardStore.advancing.value]).toEqual([2, 0, false]);
    vi.advanceTimersByTime(10_000);
    expect(played).toEqual([]);
  });

  it('no end card while stepping backwards reaches the start', async () => {
    const { links } = await import('../page_state/links');
    const was = links.backwardStepping;
    links.backwardStepping = () => true;
    reset_end_card();
    apply_property('eof-reached', true);
    expect(EndCardStore.shown.value).toBe(false);
    links.backwardStepping = was;
  });

  it('the file loading again ends the countdown and lifts a dismissal', () => {
    apply_property('eof-reached', true);
    on_ended();
    EndCardStore.dismissed.value = true;
    on_not_ended();
    vi.advanceTimersByTime(6000);
    expect([played, EndCardStore.dismissed.value]).toEqual([[], false]);
  });

  it('after a skip the button stays away until the position leaves that chapter', () => {
    PlayerStore.chapters.value = chapters([[0, 'Opening'], [90, 'Part A'], [1400, 'Credits']]);
    apply_property('duration', 1500);
    apply_property('time-pos', 3);
    expect(EndCardStore.hint.value?.kind).toBe('intro');
    skip_now();
    expect(played).toEqual([101]);
    apply_property('time-pos', 5);
    end_card_time();
    expect(EndCardStore.hint.value).toBe(null);
    apply_property('time-pos', 95);
    end_card_time();
    apply_property('time-pos', 5);
    expect(EndCardStore.hint.value?.kind).toBe('intro');
  });
});
