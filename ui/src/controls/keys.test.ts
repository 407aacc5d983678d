import { key_label, with_key } from '../input/keys';
import { audio_badge, lang_badge, sub_badge } from '../tracks/badges';
import { should_fold } from './fold';
import { drag_target, playlist_move_args } from '../menus/queue_drag';
import { place_axis } from '../menus/place';
import type { Track } from '../player/store';

const track = (over: Partial<Track>): Track => ({
  id: 1, selected: false, secondary: false, label: '', lang: null, title: null, codec: null, forced: false,
  external: false, path: null, channels: null, ...over,
});

describe('control bar texts', () => {
  it.each([
    ['shift+KeyL', 'Shift+L'],
    ['Space', 'Space'],
    ['ctrl+Equal', 'Ctrl+='],
    ['ArrowLeft', '←'],
  ])('key %s reads %s', (code, label) => expect(key_label(code)).toBe(label));

  it('a tooltip carries the first key of its action, or the label alone', () => {
    expect(with_key('Play/pause', 'pause')).toBe('Play/pause (Space)');
    expect(with_key('Sound', 'no_such_action')).toBe('Sound');
  });

  it.each([
    [{ lang: 'eng' }, 'EN'],
    [{ lang: 'pt-BR' }, 'PT'],
    [{ lang: 'und' }, null],
    [{ lang: 'fil' }, 'FIL'],
    [{ lang: 'english' }, null],
    [{ lang: 'en', codec: 'eia_608' }, 'CC'],
  ])('language badge of %j is %s', (t, badge) => expect(lang_badge(track(t))).toBe(badge));

  it('the subtitle badge joins main and second, else counts the tracks', () => {
    const subs = [track({ id: 1, lang: 'eng', selected: true }), track({ id: 2, secondary: true }), track({ id: 3 })];
    expect(sub_badge(subs)).toEqual({ text: 'EN+2', muted: false });
    expect(sub_badge(subs.map((t) => ({ ...t, selected: false, secondary: false })))).toEqual({ text: '3', muted: true });
    expect(sub_badge([])).toBe(null);
    expect(audio_badge([track({ lang: 'jpn', selected: true })], 0)).toBe('JA');
    expect(audio_badge([], 3)).toBe('×3');
  });
});

describe('folding and dragging', () => {
  it.each([
    [1100, 116, 4, false],
    [480, 116, 4, true],
    [600, 116, 1, false],
  ])('a bar of %s px with a centre of %s px and %s menus folds: %s', (W, C, menus, fold) => {
    expect(should_fold(W, C, menus, 40, 4)).toBe(fold);
  });

  it('the third row dragged down by two rows goes to position five', () => {
    const to = drag_target(2, 2 * 32 + 5, 32, 8);
    expect(to).toBe(4);
    expect(playlist_move_args(2, to)).toEqual([2, 5]);
    expect(playlist_move_args(4, 1)).toEqual([4, 1]);
    expect(drag_target(1, -500, 32, 8)).toBe(0);
  });

  it.each([
    // near, far, size, limit, gap, before → position
    [300, 300, 200, 660, 0, false, 300],
    [600, 600, 200, 660, 0, false, 400],
    [100, 120, 300, 400, 7, true, 127],
  ])('placing %s..%s size %s in %s', (near, far, size, limit, gap, before, pos) => {
    expect(place_axis(near, far, size, limit, gap, before)).toBe(pos);
  });
});
