import { new_schedule, poster_result, poster_tick, type PosterSchedule } from './link_posters';

const play = (s: PosterSchedule, n: number, position = 100): number[] => {
  const at: number[] = [];
  for (let i = 1; i <= n; i++) if (poster_tick(s, { paused: false, seekingOrStalled: false, position })) at.push(i);
  return at;
};

describe('web-link poster schedule', () => {
  it('captures first after 30 played ticks, then every 120 once one was kept', () => {
    const s = new_schedule('https://example.org/v');
    expect(play(s, 30)).toEqual([30]);
    poster_result(s, true, 30);
    expect(play(s, 240)).toEqual([120, 240]);
  });

  it('after three refusals it waits 120 ticks', () => {
    const s = new_schedule('u');
    for (let i = 0; i < 3; i++) {
      expect(play(s, 30)).toEqual([30]);
      poster_result(s, false, 0);
    }
    expect(play(s, 120)).toEqual([120]);
  });

  it('pausing at 1:00 for two ticks captures once', () => {
    const s = new_schedule('u');
    const paused = (position: number) => poster_tick(s, { paused: true, seekingOrStalled: false, position });
    expect([paused(60), paused(60), paused(60.2), paused(60.2)]).toEqual([false, true, false, false]);
    poster_result(s, true, 60);
    // a pause 3 s away is too near the kept capture; 6 s away is not
    expect([paused(63), paused(63)]).toEqual([false, false]);
    expect([paused(66), paused(66)]).toEqual([false, true]);
  });

  it('a pause before 15 s never captures, and seeking restarts the pause count', () => {
    const s = new_schedule('u');
    const t = (paused: boolean, seekingOrStalled: boolean, position: number) =>
      poster_tick(s, { paused, seekingOrStalled, position });
    expect([t(true, false, 10), t(true, false, 10)]).toEqual([false, false]);
    expect([t(true, false, 40), t(true, true, 40), t(true, false, 40), t(true, false, 40)]).toEqual([
      false,
      false,
      false,
      true,
    ]);
  });
});
