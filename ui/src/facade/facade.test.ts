import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PlayerStore, reset_player_store } from '../player/store';
import { toastState } from '../player/toast';
import {
  gate_action,
  localOps,
  PlaybackFacade,
  playback_change_volume,
  playback_seek_percent,
  playback_show_time,
  playback_toggle_mute,
  playback_toggle_pause,
  playback_step_chapter,
} from './facade';
import { CastStore, remoteOps, RoomStore } from './remote';

const lastToast = () => toastState.value.toast;

function casting(remote: boolean) {
  CastStore.active.value = true;
  CastStore.remote.value = remote;
  CastStore.transport.value = 'chromecast';
}

beforeEach(() => {
  reset_player_store();
  toastState.value = { toast: null, seq: 0 };
});

afterEach(() => {
  CastStore.active.value = false;
  CastStore.remote.value = false;
  CastStore.transport.value = null;
  CastStore.time.value = 0;
  CastStore.duration.value = 0;
  RoomStore.on.value = false;
  RoomStore.mayDrive.value = true;
  RoomStore.timeline.value = null;
  vi.restoreAllMocks();
});

describe('action gate', () => {
  it.each([
    // [situation, action, refused text or null]
    ['local', 'frame_next', null],
    ['casting', 'frame_next', 'Not available while casting'],
    ['casting', 'mute', null],
    ['casting', 'speed_up', 'Not available while casting'],
    ['connecting', 'trash_file', 'Not available while casting'],
    ['connecting', 'frame_next', null],
    ['room host', 'ab_loop', 'Not available while watching together'],
    ['room host', 'pause', null],
    ['room guest', 'pause', null],
    ['room guest', 'trash_file', 'Not available while watching together'],
  ])('%s: %s', (situation, action, refused) => {
    if (situation === 'casting') casting(true);
    if (situation === 'connecting') casting(false);
    if (situation.startsWith('room')) {
      RoomStore.on.value = true;
      RoomStore.mayDrive.value = situation === 'room host';
    }
    expect(gate_action(action)).toBe(refused !== null);
    expect(lastToast()?.text ?? null).toBe(refused);
  });

  it('a guest who may not drive cannot pause; nothing changes', async () => {
    RoomStore.on.value = true;
    RoomStore.mayDrive.value = false;
    PlayerStore.filename.value = 'a.mkv';
    const toggle = vi.spyOn(localOps, 'toggle_pause');
    const publish = vi.spyOn(remoteOps, 'room_publish_position');
    await playback_toggle_pause();
    expect(lastToast()?.text).toBe('Only the host can seek');
    expect(toggle).not.toHaveBeenCalled();
    expect(publish).not.toHaveBeenCalled();
  });
});

describe('receiver or local', () => {
  it('mute goes to the receiver while casting', async () => {
    casting(true);
    const cast = vi.spyOn(remoteOps, 'cast_toggle_mute');
    const local = vi.spyOn(localOps, 'toggle_mute');
    await playback_toggle_mute();
    expect(cast).toHaveBeenCalledOnce();
    expect(local).not.toHaveBeenCalled();
  });

  it('seeking a receiver to 100 % lands 5 s before its end', async () => {
    casting(true);
    CastStore.duration.value = 600;
    const seek = vi.spyOn(remoteOps, 'cast_seek');
    await playback_seek_percent(100);
    expect(seek).toHaveBeenCalledWith(595);
    await playback_seek_percent(50);
    expect(seek).toHaveBeenLastCalledWith(300);
  });

  it('values come from the receiver while it plays', () => {
    PlayerStore.timePos.value = 12;
    PlayerStore.volume.value = 150;
    PlayerStore.chapters.value = [
      { index: 0, time: 0, title: null },
      { index: 1, time: 100, title: 'B' },
    ];
    expect(PlaybackFacade.position).toBe(12);
    casting(true);
    CastStore.time.value = 120;
    CastStore.volume.value = 0.4;
    expect(PlaybackFacade.position).toBe(120);
    expect(PlaybackFacade.volume).toBeCloseTo(40);
    expect(PlaybackFacade.chapterIndex).toBe(1);
  });

  it('a scrub gesture mute is not shown as muted; volume 0 is', async () => {
    const { gestureMuted } = await import('./facade');
    PlayerStore.muted.value = true;
    gestureMuted.value = true;
    expect(PlaybackFacade.muted).toBe(false);
    PlayerStore.volume.value = 0;
    expect(PlaybackFacade.muted).toBe(true);
    gestureMuted.value = false;
  });

  it('receiver chapter steps go by the chapters before its time', async () => {
    casting(true);
    PlayerStore.chapters.value = [
      { index: 0, time: 0, title: null },
      { index: 1, time: 60, title: 'Middle' },
      { index: 2, time: 120, title: null },
    ];
    CastStore.time.value = 59.7; // within 0.5 s of the second chapter
    const seek = vi.spyOn(remoteOps, 'cast_seek');
    await playback_step_chapter(1);
    expect(seek).toHaveBeenLastCalledWith(120);
    expect(lastToast()?.text).toBe('Chapter 3');
    CastStore.time.value = 130;
    await playback_step_chapter(1);
    expect(seek).toHaveBeenCalledTimes(1);
    await playback_step_chapter(-1);
    expect(seek).toHaveBeenLastCalledWith(60);
    expect(lastToast()?.text).toBe('Middle');
  });
});

describe('messages', () => {
  it('shows the time left at the playing speed', () => {
    PlayerStore.duration.value = 600;
    PlayerStore.timePos.value = 510;
    PlayerStore.speed.value = 1.5;
    playback_show_time();
    expect(lastToast()).toEqual({ text: '8:30 / 10:00', sub: '1:00 left at 1.5×', progress: 0.85 });
    PlayerStore.speed.value = 1;
    playback_show_time();
    expect(lastToast()?.sub).toBe('1:30 left');
  });

  it('a volume step unmutes, clamps and shows the value', async () => {
    PlayerStore.volume.value = 98;
    PlayerStore.muted.value = true;
    PlayerStore.amplify.value = false;
    const mute = vi.spyOn(localOps, 'toggle_mute').mockResolvedValue();
    const set = vi.spyOn(localOps, 'set_volume').mockResolvedValue();
    await playback_change_volume(5);
    expect(mute).toHaveBeenCalledOnce();
    expect(set).toHaveBeenCalledWith(100);
    expect(lastToast()).toEqual({ text: 'Volume: 100', sub: undefined, progress: 1 });
  });

  it("a member's own change holds the room's corrections before it is made", async () => {
    RoomStore.on.value = true;
    PlayerStore.filename.value = 'a.mkv';
    const order: string[] = [];
    vi.spyOn(remoteOps, 'room_hold').mockImplementation(() => void order.push('hold'));
    vi.spyOn(localOps, 'toggle_pause').mockImplementation(async () => void order.push('pause'));
    vi.spyOn(remoteOps, 'room_publish_position').mockImplementation(() => void order.push('publish'));
    await playback_toggle_pause();
    expect(order).toEqual(['hold', 'pause', 'publish']);
  });

  it('a room report carries the pause state it had before', async () => {
    RoomStore.on.value = true;
    PlayerStore.filename.value = 'a.mkv';
    PlayerStore.duration.value = 100;
    PlayerStore.timePos.value = 30;
    PlayerStore.paused.value = false;
    vi.spyOn(localOps, 'toggle_pause').mockResolvedValue();
    const publish = vi.spyOn(remoteOps, 'room_publish_position');
    await playback_toggle_pause();
    expect(publish).toHaveBeenCalledOnce();
    const [paused, position, speed] = publish.mock.calls[0]!;
    expect(paused).toBe(true);
    expect(position).toBeGreaterThanOrEqual(30);
    expect(speed).toBe(1);
  });
});
