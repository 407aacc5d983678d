import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../native', () => import('../native/double'));

import { answers, calls, cmds, reset_double } from '../native/double';
import { set } from '../i18n/locale';
import { links } from '../page_state/links';
import { PlayerStore, reset_player_store, type Track } from '../player/store';
import { toastState } from '../player/toast';
import { merge_tvs } from './logic';
import { build_plan } from './plan';
import { cast_start_page } from '.';
import { reportHooks } from '../report/build';
import { cast_session_log, cast_start, cast_stop_and_resume, reset_session, Session } from './session';
import { CastStore, dlnaFailures } from './store';
import type { CastDeviceInfo, DlnaDeviceInfo, RendererStatus } from './types';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const CC: CastDeviceInfo = { id: 'cc-1', name: 'Living room', model: 'Chromecast', ip: '10.0.0.5', port: 8009, video: true };
const DL: DlnaDeviceInfo = {
  id: 'uuid:tv', name: 'Samsung', model: 'UE55', ip: '10.0.0.5',
  control_url: 'http://10.0.0.5:9197/AVTransport/ctl', rendering_url: null, mimes: ['video/x-matroska'],
};
const both = merge_tvs([CC], [DL])[0]!;
const castOnly = merge_tvs([CC], [])[0]!;

const status = (o: Partial<RendererStatus>): RendererStatus => ({
  state: 'loading', error: null, time: 0, duration: 0, volume: 1, muted: false,
  volume_known: true, volume_fixed: false, fetches: 0, device: null, ...o,
});

const track = (o: Partial<Track>): Track => ({
  id: 1, selected: true, secondary: false, label: 'English', lang: 'en', title: null, codec: 'ac3',
  forced: false, external: false, path: null, channels: 6, ...o,
});

let toasts: string[] = [];
let stopToasts: () => void = () => {};
let mpvProps: Record<string, string>;

function load_file(path: string): void {
  PlayerStore.filename.value = path.slice(path.lastIndexOf('/') + 1);
  PlayerStore.filePath.value = path;
  PlayerStore.duration.value = 600;
  PlayerStore.timePos.value = 30;
  PlayerStore.paused.value = false;
  PlayerStore.audioTracks.value = [track({})];
}

function mpv_calls(name: string): unknown[][] {
  return cmds('plugin:libmpv|command').filter((a) => a.name === name).map((a) => a.args as unknown[]);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  reset_double();
  reset_player_store();
  reset_session();
  dlnaFailures.clear();
  links.isPrivatePath = () => false;
  set('en');
  mpvProps = { 'video-format': 'h264', 'audio-codec-name': 'ac3' };
  answers['plugin:libmpv|get_property'] = (a) => {
    const v = mpvProps[a.name as string];
    if (v === undefined) throw 'property unavailable';
    return v;
  };
  answers['plugin:libmpv|set_property'] = (a) => {
    if (a.name === 'pause') PlayerStore.paused.value = a.value as boolean;
    return null;
  };
  answers.cast_prepare = (a) => `/cache/cast/${a.audioIndex}.mp4`;
  answers.cast_disconnect = () => 0;
  answers.dlna_disconnect = () => 0;
  toasts = [];
  stopToasts = toastState.subscribe((s) => {
    if (s.toast && toasts.at(-1) !== s.toast.text) toasts.push(s.toast.text);
  });
});

afterEach(() => {
  stopToasts();
  reset_session();
  vi.useRealTimers();
});

describe('casting over Chromecast', () => {
  it('prepares an MKV with AC-3, loads it where the player was and resumes there after a stop', async () => {
    load_file('/v/film.mkv');
    answers.cast_status = () => status({ state: 'playing', time: 95, duration: 600, fetches: 4, device: 'Living room' });
    answers.cast_disconnect = () => 97.5;
    await build_plan();
    expect(await cast_start(castOnly)).toBe(true);
    expect(cmds('cast_connect')).toEqual([{ device: CC }]);
    expect(cmds('cast_prepare_cached')).toEqual([{ path: '/v/film.mkv', audioIndex: 0, transcodeAudio: false }]);
    expect(cmds('cast_prepare')).toEqual([
      { path: '/v/film.mkv', audioIndex: 0, transcodeAudio: false, channels: 6, hevcTag: false, duration: 600, capBytes: 20 * 1024 ** 3 },
    ]);
    expect(cmds('cast_load')).toEqual([{ path: '/cache/cast/0.mp4', position: 30, title: 'film', hidden: false, hls: null }]);
    expect(mpv_calls('set_property')).toEqual([]);
    expect(cmds('plugin:libmpv|set_property')).toContainEqual(expect.objectContaining({ name: 'pause', value: true }));
    expect(toasts).toContain('Preparing the file… 0%');
    await vi.advanceTimersByTimeAsync(1000);
    expect(CastStore.remote.value).toBe(true);
    expect(CastStore.time.value).toBe(95);
    expect(toasts.at(-1)).toBe('Playing on Living room');
    await cast_stop_and_resume();
    expect(CastStore.active.value).toBe(false);
    expect(mpv_calls('seek')).toEqual([[97.5, 'absolute']]);
    expect(cmds('plugin:libmpv|set_property').at(-1)).toMatchObject({ name: 'pause', value: false });
    expect(cmds('cast_forget_prepared')).toEqual([]);
    expect(toasts.at(-1)).toBe('Casting stopped');
    expect(cast_session_log()).toMatchObject({ transport: 'cast', container: 'mkv', verdict: 'prepare', fetches: 4, ending: 'Casting stopped' });
    const stop = cast_start_page();
    try {
      expect(reportHooks.castSession()).toMatchObject({
        transport: 'cast', model: 'Chromecast', capabilities: 'Cast (video out: yes)', container: 'mkv', verdict: 'prepare',
        state: 'playing', fetches: 4, endReason: 'Casting stopped', deviceName: 'Living room',
      });
      localStorage.setItem('halvane.tv-devices', JSON.stringify({ old: { transport: 'dlna', name: 'Den TV', model: 'X' } }));
      expect(reportHooks.deviceNames()).toContain('Den TV');
    } finally {
      stop();
    }
  });

  it('starts a cached copy without any progress message', async () => {
    load_file('/v/film.mkv');
    answers.cast_prepare_cached = () => '/cache/cast/abc.mp4';
    answers.cast_status = () => status({ state: 'playing' });
    await cast_start(castOnly);
    expect(cmds('cast_prepare')).toEqual([]);
    expect(cmds('cast_load')[0]).toMatchObject({ path: '/cache/cast/abc.mp4' });
    expect(toasts.some((t) => t.startsWith('Preparing'))).toBe(false);
  });

  it('packages H.264 as HLS in HLS mode, and prepares HEVC as a tagged copy instead', async () => {
    localStorage.setItem('halvane.castMode', 'hls');
    answers.cast_hls_prepare = () => '/cache/cast/.hls/abc/index.m3u8';
    answers.cast_status = () => status({ state: 'playing' });
    load_file('/v/film.mkv');
    await cast_start(castOnly);
    expect(cmds('cast_hls_prepare')).toEqual([
      { path: '/v/film.mkv', audioIndex: 0, transcodeAudio: false, channels: 6, fmp4: false, duration: 600 },
    ]);
    expect(cmds('cast_load')[0]).toMatchObject({ path: '/cache/cast/.hls/abc/index.m3u8', hls: 'ts' });
    await cast_stop_and_resume();
    expect(cmds('cast_forget_prepared')).toEqual([]);
    mpvProps['video-format'] = 'hevc';
    await cast_start(castOnly);
    expect(cmds('cast_hls_prepare').length).toBe(1);
    expect(cmds('cast_prepare')[0]).toMatchObject({ hevcTag: true });
    expect(cmds('cast_load')[1]).toMatchObject({ path: '/cache/cast/0.mp4', hls: null });
  });

  it('names the chosen audio among the source\'s own streams, and prepares an external one from its file', async () => {
    const ext = track({ id: 2, selected: false, external: true, path: '/v/film.fr.ac3', lang: 'fr', title: 'Français' });
    const second = track({ id: 3, selected: true, lang: 'de' });
    answers.cast_status = () => status({ state: 'playing' });
    answers.cast_prepare_tracks = (a) => (a.probe ? null : '/cache/cast/tracks.mp4');
    for (const hls of [false, true]) {
      reset_session();
      localStorage.setItem('halvane.castMode', hls ? 'hls' : 'copy');
      answers.cast_hls_prepare = () => '/cache/cast/.hls/x/index.m3u8';
      load_file('/v/film.mkv');
      PlayerStore.audioTracks.value = [track({ selected: false }), ext, second];
      await cast_start(castOnly);
      expect(cmds(hls ? 'cast_hls_prepare' : 'cast_prepare').at(-1)).toMatchObject({ audioIndex: 1 });
      await cast_stop_and_resume();
    }
    reset_session();
    load_file('/v/film.mkv');
    PlayerStore.audioTracks.value = [track({ selected: false }), { ...ext, selected: true }];
    await cast_start(castOnly);
    const source = { file: '/v/film.fr.ac3', index: 0, lang: 'fr', title: 'Français', transcode: false, channels: 6 };
    expect(cmds('cast_prepare_tracks')).toEqual([
      { path: '/v/film.mkv', audio: [source], subs: [], hevcTag: false, duration: 600, capBytes: 20 * 1024 ** 3, probe: true },
      { path: '/v/film.mkv', audio: [source], subs: [], hevcTag: false, duration: 600, capBytes: 20 * 1024 ** 3, probe: false },
    ]);
    expect(cmds('cast_load').at(-1)).toMatchObject({ path: '/cache/cast/tracks.mp4', hls: null });
  });

  it.each(['cast', 'dlna'] as const)('gives the player back its own volume after casting over %s', async (via) => {
    load_file('/v/film.mkv');
    PlayerStore.volume.value = 80;
    answers[`${via}_status`] = () => status({ state: 'playing', volume: 0.2 });
    await build_plan();
    await cast_start(via === 'cast' ? castOnly : both, { forceTransport: via });
    await vi.advanceTimersByTimeAsync(1000);
    expect(CastStore.volume.value).toBe(0.2);
    // whatever took the TV's level over locally while casting
    PlayerStore.volume.value = 20;
    localStorage.setItem('halvane.volume', '20');
    await cast_stop_and_resume();
    expect(cmds('plugin:libmpv|set_property')).toContainEqual(expect.objectContaining({ name: 'volume', value: 80 }));
    expect(Number(JSON.parse(localStorage.getItem('halvane.volume')!))).toBe(80);
  });

  it('refuses a file the TV cannot play, and a remote link', async () => {
    load_file('/v/film.mkv');
    mpvProps['video-format'] = 'mpeg2video';
    expect(await cast_start(castOnly)).toBe(false);
    expect(toasts.at(-1)).toBe('The TV cannot play this file (mpeg2video)');
    load_file('https://example.org/a.mp4');
    expect(await cast_start(castOnly)).toBe(false);
    expect(toasts.at(-1)).toBe('Only local files can be cast');
    expect(cmds('cast_connect')).toEqual([]);
  });

  it('stops with the firewall message when the TV never fetches, resuming at its last time', async () => {
    load_file('/v/clip.mp4');
    mpvProps['audio-codec-name'] = 'aac';
    answers.cast_status = () => status({ state: 'loading', fetches: 0, time: 31 });
    await cast_start(castOnly);
    expect(cmds('cast_prepare')).toEqual([]);
    await vi.advanceTimersByTimeAsync(7500);
    expect(CastStore.active.value).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(CastStore.active.value).toBe(false);
    expect(toasts.at(-1)).toBe('The TV could not reach this computer — a firewall is probably blocking it');
    expect(mpv_calls('seek')).toEqual([[31, 'absolute']]);
  });

  it('never starts a status round while the previous one waits', async () => {
    load_file('/v/clip.mp4');
    let release: (s: RendererStatus) => void = () => {};
    answers.cast_status = () => new Promise<RendererStatus>((done) => (release = done));
    await cast_start(castOnly);
    await vi.advanceTimersByTimeAsync(3000);
    expect(cmds('cast_status').length).toBe(1);
    release(status({ state: 'paused', time: 12 }));
    await vi.advanceTimersByTimeAsync(0);
    expect(CastStore.state.value).toBe('paused');
    answers.cast_status = () => status({ state: 'paused', time: 13 });
    await vi.advanceTimersByTimeAsync(500);
    expect(cmds('cast_status').length).toBe(2);
    expect(CastStore.time.value).toBe(13);
  });

  it('forgets the prepared copy of a private file when it stops, and keeps it otherwise', async () => {
    load_file('/v/film.mkv');
    answers.cast_status = () => status({ state: 'playing' });
    links.isPrivatePath = () => true;
    await cast_start(castOnly);
    expect(cmds('cast_load')[0]).toMatchObject({ title: null, hidden: true });
    await cast_stop_and_resume();
    expect(cmds('cast_forget_prepared')).toEqual([{ path: '/cache/cast/0.mp4' }]);
    links.isPrivatePath = () => false;
    localStorage.setItem('halvane.castCacheCap', '0');
    await cast_start(castOnly);
    expect(cmds('cast_prepare').at(-1)).toMatchObject({ capBytes: 0 });
    await cast_stop_and_resume();
    expect(cmds('cast_forget_prepared').length).toBe(2);
  });

  it('maps the TV errors to their messages', async () => {
    for (const [error, text] of [
      ['launch_failed', 'Could not start the player on the TV'],
      ['unreachable', 'The TV is not responding'],
      [null, 'The connection to the TV was lost'],
    ] as const) {
      load_file('/v/clip.mp4');
      answers.cast_status = () => status({ state: 'error', error });
      await cast_start(castOnly);
      await vi.advanceTimersByTimeAsync(500);
      expect(CastStore.active.value).toBe(false);
      expect(toasts.at(-1)).toBe(text);
    }
  });
});

describe('casting over DLNA', () => {
  it('falls back to Chromecast once when the TV fetches and never plays, then stops as stuck', async () => {
    load_file('/v/film.mkv');
    answers.dlna_status = () => status({ state: 'loading', fetches: 3 });
    answers.cast_status = () => status({ state: 'buffering', fetches: 2 });
    expect(await cast_start(both)).toBe(true);
    expect(cmds('dlna_connect')).toEqual([{ device: DL }]);
    expect(cmds('dlna_load')).toEqual([{ path: '/v/film.mkv', position: 30, title: 'film', hidden: false, subtitle: null }]);
    expect(CastStore.transport.value).toBe('dlna');
    await vi.advanceTimersByTimeAsync(20_500);
    expect(cmds('dlna_disconnect').length).toBe(1);
    expect(dlnaFailures.has('cc-1|mkv')).toBe(true);
    expect(toasts).toContain('The TV fetched the file but never started — preparing a compatible copy');
    expect(cmds('cast_connect')).toEqual([{ device: CC }]);
    expect(cmds('cast_load').length).toBe(1);
    expect(CastStore.transport.value).toBe('cast');
    const before = calls.length;
    await vi.advanceTimersByTimeAsync(19_000);
    expect(CastStore.active.value).toBe(true);
    await vi.advanceTimersByTimeAsync(1_500);
    expect(CastStore.active.value).toBe(false);
    expect(toasts.at(-1)).toMatch(/^The TV fetched the file and never started — casting stopped/);
    expect(calls.slice(before).filter((c) => c.cmd === 'dlna_connect')).toEqual([]);
    // the player was playing before the cast, so it plays on here
    expect(cmds('plugin:libmpv|set_property').at(-1)).toMatchObject({ name: 'pause', value: false });
  });

  it('falls back at once when the renderer refuses the file before playing', async () => {
    load_file('/v/film.mkv');
    answers.dlna_status = () => status({ state: 'error', error: 'refused', fetches: 1 });
    answers.cast_status = () => status({ state: 'playing', fetches: 1 });
    await cast_start(both);
    await vi.advanceTimersByTimeAsync(500);
    expect(toasts).toContain('The TV could not open the file as it is — preparing a compatible copy');
    expect(CastStore.transport.value).toBe('cast');
    await vi.advanceTimersByTimeAsync(500);
    expect(CastStore.state.value).toBe('playing');
  });

  it('sends an external text subtitle along', async () => {
    load_file('/v/film.mkv');
    PlayerStore.subTracks.value = [track({ id: 3, codec: 'subrip', external: true, path: '/v/film.en.srt' })];
    answers.dlna_status = () => status({ state: 'playing', fetches: 1 });
    await cast_start(both);
    expect(cmds('dlna_load')[0]).toMatchObject({ subtitle: '/v/film.en.srt' });
    expect(Session.dlnaSubPath).toBe('/v/film.en.srt');
  });
});

describe('casting a torrent still downloading', () => {
  const H = 'c'.repeat(40);
  it('builds a lead before the TV reads the stream', async () => {
    load_file(`http://127.0.0.1:4000/t/${H}/0/Episode%201.mkv`);
    answers.torrent_local_path = () => ({ path: '/dl/Episode 1.mkv', complete: false });
    let done = 10 * 1024 * 1024;
    answers.torrent_status = () => ({
      state: 'live', error: null, peers: 3, peers_seen: 3, down_bps: 0, up_bps: 0,
      file_done: (done += 4 * 1024 * 1024), file_size: 2 * 1024 ** 3, total_done: done, total_size: 2 * 1024 ** 3,
    });
    answers.cast_serve_torrent = () => 'http://10.0.0.2:9000/m/x';
    answers.dlna_status = () => status({ state: 'playing', fetches: 1 });
    const started = cast_start(both);
    await vi.advanceTimersByTimeAsync(5000);
    expect(await started).toBe(true);
    expect(cmds('torrent_status').length).toBe(4);
    expect(cmds('cast_serve_torrent')).toEqual([{ infoHash: H, index: 0, name: 'Episode 1.mkv', deviceIp: '10.0.0.5', hidden: false }]);
    expect(cmds('dlna_load_url')[0]).toMatchObject({ url: 'http://10.0.0.2:9000/m/x', mime: 'video/x-matroska', size: 2 * 1024 ** 3 });
  });
});
