import { apply_ceiling, reset_lift, set_user_sub_pos } from './lift';
import { mpv_calls, scripted_native } from '../page_state/test_native';

beforeEach(() => reset_lift());

describe('lifting the main line', () => {
  it('saves the user position once, lowers to the ceiling, skips small changes and restores', async () => {
    const calls = scripted_native({ 'plugin:libmpv|get_property': 95 });
    await apply_ceiling(88.4);
    await apply_ceiling(88.5);
    await apply_ceiling(80);
    await apply_ceiling(null);
    expect(mpv_calls(calls)).toEqual([
      ['set', 'sub-pos', '88.4'],
      ['set', 'sub-pos', '80'],
      ['set', 'sub-pos', '95'],
    ]);
    expect(calls.filter((c) => c.cmd === 'plugin:libmpv|get_property')).toHaveLength(1);
  });

  it('a ceiling above the user position keeps the user position; a dragged position becomes the saved one', async () => {
    const calls = scripted_native({ 'plugin:libmpv|get_property': 70 });
    await apply_ceiling(90);
    set_user_sub_pos(60);
    await apply_ceiling(null);
    expect(mpv_calls(calls)).toEqual([
      ['set', 'sub-pos', '70'],
      ['set', 'sub-pos', '60'],
      ['set', 'sub-pos', '60'],
    ]);
  });

  it('a position that cannot be read counts as 100', async () => {
    const calls = scripted_native({ 'plugin:libmpv|get_property': new Error('unavailable') });
    await apply_ceiling(85);
    expect(mpv_calls(calls)).toEqual([['set', 'sub-pos', '85']]);
  });
});
