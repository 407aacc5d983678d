import { vi } from 'vitest';

const calls: { cmd: string; args: Record<string, unknown> }[] = [];
vi.mock('../native', () => ({
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    return null;
  }),
  listen: vi.fn(() => () => {}),
}));

import { PlayerStore, reset_player_store } from '../player/store';
import { clear_toast, toastState } from '../player/toast';
import { SeekBarStore } from '../seekbar/store';
import { HistoryStore } from './prefs';
import { barDuration, finish_resume, prepare_resume, reset_resume_state, ResumeHint, take_resume_marker, write_resume_marker } from './resume';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const mpv = () =>
  calls
    .filter((c) => c.cmd === 'plugin:libmpv|command' || c.cmd === 'plugin:libmpv|set_property')
    .map((c) => (c.cmd.endsWith('command') ? [c.args.name, ...(c.args.args as unknown[])] : ['set', c.args.name, c.args.value]));

function stored(path: string, pos: number, dur: number): void {
  localStorage.setItem('halvane.positions', JSON.stringify({ [path]: { pos, dur, ts: 1, src: path } }));
}

function loaded(path: string, duration: number): void {
  PlayerStore.filename.value = path.split('/').pop()!;
  PlayerStore.filePath.value = path;
  PlayerStore.duration.value = duration;
}

beforeEach(() => {
  localStorage.clear();
  calls.length = 0;
  HistoryStore.prefs.value = { enabled: true, excluded: [] };
  reset_player_store();
  reset_resume_state();
  SeekBarStore.value.value = 0;
  clear_toast();
});

describe('resume', () => {
  it.each([
    ['at 15.0 s of a long film: no resume', 15, 3600, 'none', null],
    ['at 15.1 s: resumes 3 s before, the toast shows the stored time', 15.1, 3600, '12.1', '0:15 / 1:00:00'],
    ['a 2-minute clip kept at 8 s also resumes', 8, 120, '5', '0:08 / 2:00'],
  ])('%s', async (_n, pos, dur, start, sub) => {
    stored('/v/a.mkv', pos, dur);
    await prepare_resume('/v/a.mkv');
    expect(mpv()).toEqual([['set', 'start', start]]);
    expect(SeekBarStore.value.value).toBe(start === 'none' ? 0 : Number(start));
    expect(barDuration.value).toBe(start === 'none' ? 0 : dur);
    loaded('/v/a.mkv', dur);
    await finish_resume();
    expect(mpv().slice(1)).toEqual([['set', 'start', 'none']]);
    expect(toastState.value.toast?.sub ?? null).toBe(sub);
    expect(SeekBarStore.settling).toBe(false);
  });

  it('without the start option the resume seeks exactly', async () => {
    stored('/v/a.mkv', 100, 600);
    loaded('/v/a.mkv', 600);
    await finish_resume();
    expect(mpv()).toEqual([['set', 'start', 'none'], ['seek', 97, 'absolute+exact']]);
    expect(toastState.value.toast?.text).toBe('Resuming');
  });

  it('the settling mark ends after 8 s at the latest', async () => {
    vi.useFakeTimers();
    try {
      stored('/v/a.mkv', 100, 600);
      await prepare_resume('/v/a.mkv');
      expect(SeekBarStore.settling).toBe(true);
      expect(ResumeHint.hint.value).toEqual({ pos: 97, dur: 600 });
      vi.advanceTimersByTime(8000);
      expect(SeekBarStore.settling).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('an update restart reopens 3 s before, paused as it was, and the marker wins over the stored entry', async () => {
    stored('/v/a.mkv', 500, 600);
    PlayerStore.filename.value = 'a.mkv';
    PlayerStore.filePath.value = '/v/a.mkv';
    PlayerStore.timePos.value = 200;
    PlayerStore.paused.value = true;
    write_resume_marker();
    const raw = localStorage.getItem('halvane.resume');
    expect(JSON.parse(raw!)).toEqual({ path: '/v/a.mkv', pos: 200, paused: true });
    reset_player_store();
    expect(take_resume_marker(raw)).toBe('/v/a.mkv');
    await prepare_resume('/v/a.mkv');
    loaded('/v/a.mkv', 600);
    await finish_resume();
    expect(mpv()).toEqual([['set', 'start', '197'], ['set', 'start', 'none'], ['set', 'pause', true]]);
    expect(toastState.value.toast).toBeNull();
  });

  it('a private file leaves no marker', () => {
    localStorage.setItem('halvane.resume', '{}');
    HistoryStore.prefs.value = { enabled: false, excluded: [] };
    loaded('/v/a.mkv', 600);
    write_resume_marker();
    expect(localStorage.getItem('halvane.resume')).toBeNull();
  });
});
