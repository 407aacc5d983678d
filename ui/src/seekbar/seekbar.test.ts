import { vi } from 'vitest';

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
let seekDelayMs = 0;
let thumbAnswer: (args: Record<string, unknown>) => ArrayBuffer = () => new ArrayBuffer(0);
let props: Record<string, unknown> = {};
vi.mock('../native', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (cmd === 'plugin:libmpv|command' && args.name === 'seek' && seekDelayMs > 0)
      await new Promise((r) => setTimeout(r, seekDelayMs));
    if (cmd === 'plugin:libmpv|get_property') return props[args.name as string] ?? null;
    if (cmd === 'thumb_get') return thumbAnswer(args);
    return null;
  }),
  listen: vi.fn(() => () => {}),
}));

import { PlayerStore, reset_player_store } from '../player/store';
import { ab_region, chapter_marks, hover_chapter, preview_width, right_label, tooltip_x } from './marks';
import { exact_is_slow, note_exact_seek_time, note_seek_path, scrub_by, seek_by, seek_percent } from './seek';
import { on_pointer_down, on_pointer_move, on_pointer_up } from './pointer';
import { forget_preview_state, request_preview, start_previews, ThumbPreviewStore } from './previews';
import { reset_seekbar_store, SeekBarStore, SeekPrefs } from './store';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const seeks = () =>
  calls.filter((c) => c.cmd === 'plugin:libmpv|command' && c.args.name === 'seek').map((c) => c.args.args as unknown[]);
const sets = () => calls.filter((c) => c.cmd === 'plugin:libmpv|set_property').map((c) => [c.args.name, c.args.value]);
const thumbGets = () => calls.filter((c) => c.cmd === 'thumb_get').map((c) => c.args);

function playing(path = '/v/a.mkv', duration = 100): void {
  reset_player_store();
  PlayerStore.filename.value = path.split('/').pop()!;
  PlayerStore.filePath.value = path;
  PlayerStore.duration.value = duration;
  note_seek_path(path);
}

// A 1000 px wide bar at x 0..1000, bottom at 500.
function bar(): HTMLElement {
  const el = document.createElement('div');
  el.getBoundingClientRect = () => ({ left: 0, width: 1000, right: 1000, top: 480, bottom: 500, height: 20, x: 0, y: 480 }) as DOMRect;
  SeekBarStore.wrapEl = el;
  return el;
}

const ptr = (x: number) => ({ clientX: x, pointerId: 1, currentTarget: null }) as unknown as PointerEvent;

async function flush(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
}

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
  seekDelayMs = 0;
  props = {};
  reset_seekbar_store();
  forget_preview_state();
  SeekPrefs.exact.value = true;
  note_seek_path(null);
  playing();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('bar rules', () => {
  it.each([
    ['plenty of room', 1000, 500, 16 / 9, false, 184],
    ['a narrow bar', 120, 500, 16 / 9, false, 120],
    ['a low window', 1000, 100, 16 / 9, false, 92],
    ['a 20 px high bar area with chapters', 1000, 20, 16 / 9, true, 0],
    ['too small to show', 1000, 74, 1, false, 0],
  ])('preview width: %s', (_n, w, bottom, aspect, chapters, out) => {
    expect(preview_width(w, bottom, aspect, chapters)).toBe(out);
  });

  it.each([
    [5, 1000, 184, true, 92],
    [500, 1000, 184, true, 500],
    [990, 1000, 0, true, 970],
    [10, 1000, 184, false, 30],
  ])('tooltip x of %s', (x, w, thumbW, previews, out) => {
    expect(tooltip_x(x, w, thumbW, previews)).toBe(out);
  });

  it.each([
    [600, 120, false, 1, '10:00'],
    [600, 120, true, 1, '\u22128:00'],
    [600, 120, true, 2, '\u22124:00'],
    [0, 0, true, 1, '0:00'],
  ])('right label of %s s at %s s', (d, v, remaining, speed, out) => {
    expect(right_label(d, v, remaining, speed)).toBe(out);
  });

  it('loop band, chapter marks and the chapter under the pointer', () => {
    expect(ab_region(10, 20, 15, 100)).toEqual({ left: 10, width: 10, armed: true });
    expect(ab_region(10, null, 30, 100)).toEqual({ left: 10, width: 20, armed: true });
    expect(ab_region(10, 20, 25, 100)?.armed).toBe(false);
    expect(ab_region(null, 20, 25, 100)).toBeNull();
    const ch = [{ index: 0, time: 0, title: null }, { index: 1, time: 30, title: 'Two' }, { index: 2, time: 120, title: null }];
    expect(chapter_marks(ch, 100)).toEqual([30]);
    expect(hover_chapter(ch, 50)?.title).toBe('Two');
    expect(hover_chapter([{ index: 0, time: 5, title: null }], 1)?.index).toBe(0);
  });
});

describe('seeking', () => {
  it('the first timed exact seek decides slowness; later ones can only make it slow', () => {
    note_exact_seek_time(100);
    expect(exact_is_slow()).toBe(false);
    note_exact_seek_time(300);
    expect(exact_is_slow()).toBe(true);
    note_exact_seek_time(10);
    expect(exact_is_slow()).toBe(true);
    note_seek_path('/v/b.mkv');
    expect(exact_is_slow()).toBe(false);
  });

  it('with an A-B loop of 10 to 20 s at 18 s, +5 s lands exactly on 13 s', async () => {
    PlayerStore.loopA.value = 10;
    PlayerStore.loopB.value = 20;
    PlayerStore.timePos.value = 18;
    await seek_by(5);
    expect(seeks()).toEqual([[13, 'absolute+exact']]);
  });

  it('relative and percent seeks are exact until exact proves slow', async () => {
    await seek_by(-5);
    note_exact_seek_time(400);
    const done = seek_percent(150);
    await flush(500);
    await done;
    expect(seeks()).toEqual([[-5, 'relative+exact'], [100, 'absolute+keyframes']]);
  });
});

describe('drag', () => {
  it('on a slow file: keyframe seeks while moving, exact 120 ms after the pointer stops and at release; paused meanwhile', async () => {
    note_exact_seek_time(300);
    props.pause = false;
    bar();
    on_pointer_down(ptr(100));
    on_pointer_move(ptr(200));
    await flush(0);
    on_pointer_move(ptr(300));
    await flush(0);
    expect(seeks()).toEqual([[20, 'absolute+keyframes'], [30, 'absolute+keyframes']]);
    expect(sets()).toEqual([['pause', true]]);
    await flush(120);
    expect(seeks()[2]).toEqual([30, 'absolute+exact']);
    on_pointer_up(ptr(300));
    await flush(0);
    // the last exact seek went exactly there: nothing more is sent
    expect(seeks()).toHaveLength(3);
    expect(sets()).toEqual([['pause', true], ['pause', false]]);
    expect(SeekBarStore.settling).toBe(false);
  });

  it('one seek in flight: intermediate positions are dropped, the newest follows', async () => {
    seekDelayMs = 50;
    bar();
    on_pointer_down(ptr(0));
    on_pointer_move(ptr(100));
    on_pointer_move(ptr(200));
    on_pointer_move(ptr(300));
    await flush(60);
    expect(seeks()).toEqual([[10, 'absolute+exact'], [30, 'absolute+exact']]);
    on_pointer_up(ptr(500));
    expect(SeekBarStore.settling).toBe(true);
    await flush(200);
    expect(seeks().at(-1)).toEqual([50, 'absolute+exact']);
    expect(SeekBarStore.settling).toBe(false);
  });
});

describe('drag with a receiver or a room', () => {
  it('while casting nothing is sent during the drag; the release seeks the receiver', async () => {
    const remote = await import('../facade/remote');
    const castSeeks: number[] = [];
    remote.provide_remote_ops({ cast_seek: (t: number) => void castSeeks.push(t) });
    remote.CastStore.remote.value = true;
    try {
      bar();
      on_pointer_down(ptr(100));
      on_pointer_move(ptr(400));
      await flush(200);
      on_pointer_up(ptr(400));
      await flush(0);
      expect(seeks()).toEqual([]);
      expect(sets()).toEqual([]);
      expect(castSeeks).toEqual([40]);
    } finally {
      remote.CastStore.remote.value = false;
    }
  });

  it('a room member who may not drive cannot drag', async () => {
    const remote = await import('../facade/remote');
    remote.RoomStore.on.value = true;
    remote.RoomStore.mayDrive.value = false;
    try {
      bar();
      on_pointer_down(ptr(100));
      expect(SeekBarStore.dragging.value).toBe(false);
    } finally {
      remote.RoomStore.on.value = false;
      remote.RoomStore.mayDrive.value = true;
    }
  });
});

describe('scrub', () => {
  it('keeps one seek in flight; a target still in flight at the end goes once more, exactly; mutes meanwhile', async () => {
    seekDelayMs = 100;
    props.mute = false;
    PlayerStore.timePos.value = 50;
    await scrub_by(1);
    await scrub_by(1);
    await scrub_by(1);
    await flush(0);
    expect(SeekBarStore.value.value).toBe(53);
    expect(sets()).toEqual([['mute', true]]);
    await flush(100);
    expect(seeks()).toEqual([[51, 'absolute+exact'], [53, 'absolute+exact']]);
    await flush(400);
    expect(SeekBarStore.scrubbing).toBe(false);
    expect(sets()).toEqual([['mute', true], ['mute', false]]);
    expect(seeks()).toEqual([[51, 'absolute+exact'], [53, 'absolute+exact'], [53, 'absolute+exact']]);
  });
});

describe('scrub at rest', () => {
  it('with no seek in flight at the end, the last target was already sent and nothing more goes out', async () => {
    props.mute = true;
    PlayerStore.timePos.value = 50;
    await scrub_by(-2);
    await flush(300);
    expect(seeks()).toEqual([[48, 'absolute+exact']]);
    expect(sets()).toEqual([]);
  });

  it('once exact seeks are slow, a scrub that reached only a keyframe ends with one exact seek to its target', async () => {
    note_exact_seek_time(300);
    props.mute = true;
    PlayerStore.timePos.value = 50;
    await scrub_by(2);
    await flush(100);
    await scrub_by(2);
    await flush(300);
    expect(seeks()).toEqual([[52, 'absolute+keyframes'], [54, 'absolute+keyframes'], [54, 'absolute+exact']]);
    // A second scrub starts afresh from where the first landed.
    PlayerStore.timePos.value = 54;
    await scrub_by(-4);
    await flush(300);
    expect(seeks().slice(3)).toEqual([[50, 'absolute+keyframes'], [50, 'absolute+exact']]);
  });
});

describe('previews', () => {
  const picture = (key: number) => {
    const b = new ArrayBuffer(12);
    new DataView(b).setFloat64(0, key, true);
    return b;
  };

  beforeEach(() => {
    let n = 0;
    URL.createObjectURL = vi.fn(() => `blob:${++n}`);
    URL.revokeObjectURL = vi.fn();
  });

  it('fast requests at most every 80 ms with one trailing request, then the exact frame after 70 ms of rest', async () => {
    thumbAnswer = (a) => picture(a.exact ? (a.pos as number) : Math.round((a.pos as number) / 5));
    await start_previews();
    expect(calls.filter((c) => c.cmd === 'thumb_start').map((c) => c.args)).toEqual([{ path: '/v/a.mkv', duration: 100 }]);
    let t = 10;
    const getter = () => t;
    request_preview(t, getter);
    await flush(20);
    t = 11;
    request_preview(t, getter);
    await flush(20);
    t = 12;
    request_preview(t, getter);
    expect(thumbGets()).toEqual([{ path: '/v/a.mkv', pos: 10, exact: false }]);
    await flush(60);
    expect(thumbGets().slice(1)).toEqual([{ path: '/v/a.mkv', pos: 12, exact: false }]);
    await flush(70);
    expect(thumbGets().slice(2)).toEqual([{ path: '/v/a.mkv', pos: 12, exact: true }]);
    expect(ThumbPreviewStore.src.value).not.toBeNull();
  });

  it('a request sent at once drops the deferred one', async () => {
    SeekPrefs.exact.value = false;
    thumbAnswer = (a) => picture(a.pos as number);
    await start_previews();
    let t = 10;
    const getter = () => t;
    request_preview(t, getter);
    await flush(70);
    t = 11;
    request_preview(t, getter);
    await flush(12);
    t = 12;
    request_preview(t, getter);
    await flush(100);
    expect(thumbGets().map((g) => g.pos)).toEqual([10, 12]);
  });

  it('keeps 48 exact pictures, least recently used out first', async () => {
    SeekPrefs.exact.value = true;
    thumbAnswer = (a) => picture(a.pos as number);
    await start_previews();
    for (let i = 0; i < 50; i++) {
      const t = i;
      request_preview(t, () => t);
      await flush(100);
    }
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:2');
    const revoked = vi.mocked(URL.revokeObjectURL).mock.calls.map((c) => c[0]);
    // fast pictures all share key 0 here, so only the exact map drops
    expect(revoked).toHaveLength(2);
  });

  it('a partial torrent asks only for exact frames, and only where downloaded', async () => {
    const url = 'http://127.0.0.1:5000/t/abcdef0123456789abcdef0123456789abcdef01/0/a.mkv';
    playing(url, 100);
    calls.length = 0;
    const nat = await import('../native');
    vi.mocked(nat.invoke).mockImplementationOnce((async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      return { path: '/dl/a.mkv', complete: false };
    }) as never);
    const deps = await import('./deps');
    deps.bufferedBands.value = [[0, 0.5]];
    thumbAnswer = (a) => picture(a.pos as number);
    await start_previews();
    expect(ThumbPreviewStore.partial.value).toBe(true);
    request_preview(80, () => 80);
    await flush(100);
    expect(thumbGets()).toEqual([]);
    expect(ThumbPreviewStore.src.value).toBeNull();
    request_preview(20, () => 20);
    await flush(100);
    expect(thumbGets()).toEqual([{ path: '/dl/a.mkv', pos: 20, exact: true }]);
    expect(calls.some((c) => c.cmd === 'thumb_start')).toBe(false);
    deps.bufferedBands.value = [];
  });
});
