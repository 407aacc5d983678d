import { vi } from 'vitest';

vi.mock('../native', async (importOriginal) => {
  const real = await importOriginal<typeof import('../native')>();
  const kit = await import('../playback/testkit');
  return { ...real, invoke: kit.fakeInvoke };
});

import { fake, tick } from '../playback/testkit';
import { PlayerStore, reset_player_store } from '../player/store';
import { bufferedBands } from '../seekbar/deps';
import { toastState } from '../player/toast';
import {
  disk_lookup, frame_duration, FrameStepPrefs, lands_on, load_frame_step_prefs, reversal_budget, reversal_need,
  set_fast_back_step, step_frame, step_on_path_change, step_on_pause_change, stepDeps, stretch_on_disk,
  undo_step_for_play, undo_step_for_seek,
} from './step';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const GIB = 1024 ** 3;
const TORRENT = `http://127.0.0.1:8123/t/${'ab'.repeat(20)}/3/film.mkv`;

// A scripted mpv playing a 25 fps file: frame-step moves one frame in the
// current direction, frame-back-step one frame back at `backCost` ms of the
// test's clock; restarts and position changes release the step's waits.
const sim = {
  fps: 25,
  frame: 250,
  clock: 0,
  backCost: 300,
  // Frames a backward-mode step really moves (1 when mpv behaves).
  reverseStride: 1,
  frozen: false,
  stepDelayMs: 0,
  restarts: new Set<() => void>(),
  moves: new Set<() => void>(),
};

const wake = (set: Set<() => void>) => {
  for (const w of [...set]) w();
  set.clear();
};

function later(fn: () => void): void {
  setTimeout(() => {
    fn();
    fake.props.set('time-pos', sim.frame / sim.fps);
    wake(sim.moves);
    wake(sim.restarts);
  }, 0);
}

function playing(path = '/v/film.mkv') {
  reset_player_store();
  PlayerStore.filename.value = path.split('/').pop()!;
  PlayerStore.filePath.value = path;
  PlayerStore.duration.value = 600;
  PlayerStore.paused.value = true;
  step_on_path_change();
}

let probes: { path: string; pos: number }[] = [];

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  toastState.value = { toast: null, seq: 0 };
  Object.assign(sim, { frame: 250, clock: 0, backCost: 300, reverseStride: 1, frozen: false, stepDelayMs: 0 });
  probes = [];
  FrameStepPrefs.enabled.value = true;
  bufferedBands.value = [];
  stepDeps.restart = (ms) => new Promise((r) => { sim.restarts.add(r); setTimeout(r, ms); });
  stepDeps.moved = (ms) => new Promise((r) => { sim.moves.add(r); setTimeout(r, ms); });
  stepDeps.now = () => sim.clock;
  const p = fake.props;
  p.set('time-pos', 10);
  p.set('container-fps', 25);
  p.set('video-params/w', 1920);
  p.set('video-params/h', 1080);
  p.set('video-params/average-bpp', 12);
  p.set('hwdec-current', '');
  p.set('hwdec', 'auto-safe');
  p.set('lavfi-complex', '');
  p.set('aid', '1');
  fake.answers.set('frame_step_probe', (a) => {
    probes.push({ path: a.path as string, pos: a.pos as number });
    return { start: 0, next: 10, prev: null, longest: 10, ram: 0 };
  });
  fake.onCommand = async (name, args) => {
    if (sim.stepDelayMs) await tick(sim.stepDelayMs);
    if (sim.frozen) return;
    const back = fake.props.get('file-local-options/play-direction') === 'backward';
    if (name === 'frame-step') later(() => (sim.frame += back ? -sim.reverseStride : 1));
    else if (name === 'frame-back-step') {
      sim.clock += sim.backCost;
      later(() => (sim.frame -= 1));
    } else if (name === 'seek') later(() => (sim.frame = Math.round(Number(args[0]) * sim.fps)));
  };
  fake.onSet = (name) => {
    if (name === 'file-local-options/play-direction' || name === 'file-local-options/hwdec') later(() => {});
  };
  playing();
});


afterEach(() => tick(5));

describe('pure parts', () => {
  it.each([[25, 0.04], [null, 1 / 24], [1, 1 / 24], [1000, 1 / 24], [999, 1 / 999]])(
    'frame duration at %j fps', (r, d) => expect(frame_duration(r)).toBeCloseTo(d, 9));

  it.each([
    [9.96, 10, 0.04, true], [9.9, 10, 0.04, true], [9.89, 10, 0.04, false], [null, 10, 0.04, false],
    [Number.NaN, 10, 0.04, false], [9.8, 10, 0.1, true],
  ])('%j lands on %j with frames of %j s', (a, t, d, ok) => expect(lands_on(a, t, d)).toBe(ok));

  it('the reversal buffer: what a keyframe interval needs, what memory allows', () => {
    expect(reversal_need(1920, 1080, 12, 25, 10)).toBeCloseTo(3110400 * 251 * 1.1, 0);
    expect(reversal_need(1920, 1080, 0, 25, 10)).toBe(null);
    expect([reversal_budget(0), reversal_budget(8 * GIB), reversal_budget(64 * GIB)]).toEqual([GIB, 2 * GIB, 4 * GIB]);
  });

  it.each<[string, { path: string; complete: boolean } | null, number, number, [number, number][], boolean]>([
    ['no disk entry', null, 0, 10, [[0, 1]], false],
    ['a complete file', { path: '/f', complete: true }, 0, 10, [], true],
    ['inside one band, with the margin', { path: '/f', complete: false }, 60, 120, [[0.095, 0.205]], true],
    ['the margin is missing', { path: '/f', complete: false }, 60, 120, [[0.1, 0.2]], false],
    ['across two bands', { path: '/f', complete: false }, 60, 120, [[0, 0.15], [0.15, 1]], false],
    ['a start before 0 counts from 0', { path: '/f', complete: false }, -30, 10, [[0, 0.021]], true],
  ])('on disk: %s', (_n, disk, a, b, bands, ok) => expect(stretch_on_disk(disk, a, b, 600, bands)).toBe(ok));

  it('disk lookup: local files are whole, torrents ask, other links have none', async () => {
    fake.answers.set('torrent_local_path', (a) => ({ path: `/dl/${a.infoHash}/${a.index}`, complete: false }));
    expect(await disk_lookup('/v/a.mkv')).toEqual({ path: '/v/a.mkv', complete: true });
    expect(await disk_lookup(TORRENT)).toEqual({ path: `/dl/${'ab'.repeat(20)}/3`, complete: false });
    expect(await disk_lookup('https://example.org/a.mkv')).toBe(null);
    expect(await disk_lookup('HTTP://127.0.0.1:1/t/zz/1')).toBe(null);
  });

  it('the stored switch is read from its "reverse" key', () => {
    localStorage.setItem('halvane.frameStep', JSON.stringify({ reverse: false }));
    load_frame_step_prefs();
    expect(FrameStepPrefs.enabled.value).toBe(false);
    localStorage.setItem('halvane.frameStep', JSON.stringify({ reverse: 'yes' }));
    load_frame_step_prefs();
    expect(FrameStepPrefs.enabled.value).toBe(false);
    set_fast_back_step(true);
    expect(localStorage.getItem('halvane.frameStep')).toBe('{"reverse":true}');
  });
});

describe('stepping', () => {
  it('forward and back land on the next and the previous frame', async () => {
    await step_frame(1);
    expect(sim.frame).toBe(251);
    await step_frame(-1);
    expect(sim.frame).toBe(250);
    expect(fake.writes('cmd')).toEqual(['cmd frame-step 1 mute', 'cmd frame-back-step']);
  });

  it('the first step back is native and probes; from the second on, a slow file goes backward', async () => {
    await step_frame(-1);
    expect(fake.writes()).toEqual(['cmd frame-back-step']);
    expect(probes).toEqual([{ path: '/v/film.mkv', pos: 10 }]);
    fake.log.length = 0;
    await step_frame(-1);
    expect(fake.writes()).toEqual([
      `set file-local-options/video-reversal-buffer=${GIB}`,
      'set file-local-options/demuxer-seekable-cache=yes',
      'set file-local-options/aid=no',
      'set file-local-options/play-direction=backward',
      'cmd frame-step 1 mute',
    ]);
    expect([sim.frame, FrameStepPrefs.reverse.value]).toEqual([248, true]);
    fake.log.length = 0;
    await step_frame(-1);
    expect([fake.writes(), sim.frame]).toEqual([['cmd frame-step 1 mute'], 247]);
    expect(probes).toHaveLength(1);
  });

  it('a fast file stays native', async () => {
    sim.backCost = 40;
    for (let i = 0; i < 4; i++) await step_frame(-1);
    expect(fake.writes()).toEqual(Array(4).fill('cmd frame-back-step'));
    expect(sim.frame).toBe(246);
  });

  it.each<[string, () => void]>([
    ['the switch is off', () => (FrameStepPrefs.enabled.value = false)],
    ['an A-B loop is set', () => { PlayerStore.loopA.value = 1; PlayerStore.loopB.value = 5; }],
    ['an audio graph runs', () => fake.props.set('lavfi-complex', '[aid1][aid2]amix')],
    ['hardware decoding stays on', () => fake.props.set('hwdec-current', 'vaapi')],
    ['memory is short', () => fake.answers.set('frame_step_probe', () => ({ longest: 10, ram: 2 * GIB }))],
    ['the probe fails', () => fake.answers.set('frame_step_probe', () => { throw 'open: No such file'; })],
    ['the video size is unknown', () => fake.props.delete('video-params/average-bpp')],
  ])('no backward play when %s', async (_n, arrange) => {
    arrange();
    for (let i = 0; i < 3; i++) await step_frame(-1);
    expect(fake.writes().filter((w) => w.includes('play-direction'))).toEqual([]);
    expect(fake.writes('cmd frame-back-step')).toHaveLength(3);
    expect(sim.frame).toBe(247);
  });

  it('hardware decoding goes off for the step back and comes back at the next pause after playing', async () => {
    fake.props.set('hwdec-current', 'vaapi');
    await step_frame(-1);
    expect(fake.writes()).toEqual(['set file-local-options/hwdec=no', 'cmd frame-back-step']);
    sim.clock += 1000;
    PlayerStore.paused.value = false;
    step_on_pause_change(false);
    await tick();
    expect(fake.writes('set file-local-options/hwdec')).toHaveLength(1);
    PlayerStore.paused.value = true;
    step_on_pause_change(true);
    await tick(5);
    expect(fake.writes('set file-local-options/hwdec')).toEqual(['set file-local-options/hwdec=no', 'set file-local-options/hwdec=auto-safe']);
  });

  it('a forward step leaves backward play, waiting for it, then steps forward', async () => {
    for (let i = 0; i < 2; i++) await step_frame(-1);
    expect(FrameStepPrefs.reverse.value).toBe(true);
    fake.log.length = 0;
    await step_frame(1);
    expect(fake.writes()).toEqual(['set file-local-options/play-direction=forward', 'cmd frame-step 1 mute']);
    expect([sim.frame, FrameStepPrefs.reverse.value]).toEqual([249, false]);
    fake.log.length = 0;
    await step_frame(-1); // the count started again: native
    expect(fake.writes()).toEqual(['cmd frame-back-step']);
  });

  it('requests while a step runs are taken in order after it, none lost', async () => {
    sim.stepDelayMs = 20;
    sim.backCost = 40;
    await Promise.all([step_frame(1), step_frame(1), step_frame(-1), step_frame(-1), step_frame(-1)]);
    expect(fake.writes('cmd')).toEqual([
      'cmd frame-step 1 mute', 'cmd frame-step 1 mute', 'cmd frame-back-step', 'cmd frame-back-step', 'cmd frame-back-step',
    ]);
    expect(sim.frame).toBe(249);
  });

  it('twenty quick steps back land twenty frames back, through backward play too', async () => {
    sim.stepDelayMs = 5;
    await Promise.all(Array.from({ length: 20 }, () => step_frame(-1)));
    expect(sim.frame).toBe(230);
    expect(FrameStepPrefs.reverse.value).toBe(true);
  });

  it('a seek drops the presses still waiting', async () => {
    sim.stepDelayMs = 20;
    sim.backCost = 40;
    const all = Promise.all([step_frame(-1), step_frame(-1), step_frame(-1)]);
    await tick(1);
    await undo_step_for_seek();
    await all;
    expect(fake.writes('cmd')).toEqual(['cmd frame-back-step']);
  });

  it('nothing at the end going forward, or within half a frame of the start going back', async () => {
    PlayerStore.eofReached.value = true;
    await step_frame(1);
    fake.props.set('time-pos', 0.019);
    await step_frame(-1);
    expect(fake.writes()).toEqual([]);
  });

  it('a backward step that lands wrong marks the file and seeks to the frame', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await step_frame(-1);
    sim.reverseStride = 5;
    await step_frame(-1);
    expect(warn).toHaveBeenCalledWith('frame step: backward decoding misbehaved here, stepping natively');
    expect(fake.writes('cmd seek')).toEqual([`cmd seek ${249 / 25 - 0.04} absolute+exact`]);
    await tick();
    expect([sim.frame, FrameStepPrefs.reverse.value]).toEqual([248, false]);
    fake.log.length = 0;
    await step_frame(-1);
    await step_frame(-1);
    expect(fake.writes('cmd')).toEqual(['cmd frame-back-step', 'cmd frame-back-step']);
    warn.mockRestore();
  });

  it('a switch to backward play that lands elsewhere still steps one frame back', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await step_frame(-1);
    fake.onSet = (name, value) => {
      if (name === 'file-local-options/play-direction') later(() => (sim.frame -= value === 'backward' ? 10 : 0));
    };
    await step_frame(-1);
    await tick();
    expect([sim.frame, FrameStepPrefs.reverse.value]).toEqual([248, false]);
    warn.mockRestore();
  });

  it('a network stream that is not a torrent never probes nor plays backward', async () => {
    playing('https://example.org/film.mkv');
    for (let i = 0; i < 3; i++) await step_frame(-1);
    expect([probes.length, fake.writes('cmd frame-back-step').length]).toEqual([0, 3]);
  });

  it('a torrent probes once 20 s before the position are down, and plays backward once its window is', async () => {
    fake.answers.set('torrent_local_path', () => ({ path: '/dl/film.mkv', complete: false }));
    playing(TORRENT);
    bufferedBands.value = [[0.005, 1]]; // from 3 s: the 20 s before 10 s are missing
    await step_frame(-1);
    await tick();
    expect(probes).toEqual([]);
    bufferedBands.value = [[0, 1]];
    await step_frame(-1); // a later step tries the probe again
    await tick();
    expect(probes).toEqual([{ path: '/dl/film.mkv', pos: 249 / 25 }]);
    bufferedBands.value = [[0.005, 1]]; // the back window (21 s) reaches past the start of the download
    await step_frame(-1);
    expect(fake.writes().filter((w) => w.includes('play-direction'))).toEqual([]);
    bufferedBands.value = [[0, 1]];
    await step_frame(-1);
    expect(fake.writes().filter((w) => w.includes('play-direction'))).toEqual(['set file-local-options/play-direction=backward']);
  });

  it('a torrent that has not got the next frames says so', async () => {
    fake.answers.set('torrent_local_path', () => ({ path: '/dl/film.mkv', complete: false }));
    playing(TORRENT);
    sim.stepDelayMs = 1100;
    sim.frozen = true;
    stepDeps.moved = () => Promise.resolve();
    const shown: string[] = [];
    const done = step_frame(1);
    await tick(1050);
    shown.push(toastState.value.toast?.text ?? '');
    await done;
    shown.push(toastState.value.toast?.text ?? '');
    expect(shown).toEqual(['Waiting for the torrent…', 'This part has not downloaded yet']);
  });
});

describe('undoing the stepping changes', () => {
  async function into_backward(): Promise<void> {
    for (let i = 0; i < 2; i++) await step_frame(-1);
    expect(FrameStepPrefs.reverse.value).toBe(true);
    fake.log.length = 0;
  }

  it('nothing to undo answers nothing', () => {
    expect([undo_step_for_seek(), undo_step_for_play()]).toEqual([undefined, undefined]);
  });

  it('a seek switches to forward and brings the audio back before it goes', async () => {
    fake.props.set('hwdec-current', 'vaapi');
    fake.onSet = (name, value) => {
      if (name === 'file-local-options/hwdec') {
        fake.props.set('hwdec-current', value === 'no' ? '' : 'vaapi');
        later(() => {});
      } else if (name === 'file-local-options/play-direction') later(() => {});
    };
    await into_backward();
    await undo_step_for_seek();
    expect(fake.writes()).toEqual([
      'set file-local-options/play-direction=forward', 'set file-local-options/aid=1', 'set file-local-options/hwdec=auto-safe',
    ]);
    expect(FrameStepPrefs.reverse.value).toBe(false);
  });

  it('play leaves backward play and restores the audio', async () => {
    await into_backward();
    await undo_step_for_play();
    expect(fake.writes()).toEqual(['set file-local-options/play-direction=forward', 'set file-local-options/aid=1']);
  });

  it('switching fast stepping off leaves backward play at once', async () => {
    await into_backward();
    set_fast_back_step(false);
    await tick();
    expect(fake.writes()).toEqual(['set file-local-options/play-direction=forward']);
  });

  it('resuming play right after a step waits out the guard before undoing', async () => {
    await into_backward();
    PlayerStore.paused.value = false;
    step_on_pause_change(false);
    expect(fake.writes()).toEqual([]);
    sim.clock += 200;
    await tick(200);
    expect(fake.writes()).toEqual(['set file-local-options/play-direction=forward', 'set file-local-options/aid=1']);
  });
});
