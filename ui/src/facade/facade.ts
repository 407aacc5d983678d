// One view of "the playback", local or on a receiver, and the operations
// that send each user action to the right side, refuse it where the
// situation does not allow it, and tell a watch-together room.
import { signal } from '@preact/signals';
import { action_by_id, type Capability } from '../input/actions';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { interpolated_time } from '../player/running';
import { PlayerStore, type Chapter } from '../player/store';
import { toast } from '../player/toast';
import { t } from '../i18n/locale';
import { format_chapter_time, format_time } from '../player/format';
import { CastStore, remoteOps, RoomStore, type QueueEntry } from './remote';


// The seek bar mutes while a gesture scrubs; that mute is not the user's.
export const gestureMuted = signal(false);

// The local operations of the modules that own them (controls, seeking,
// stepping, queue, curtain). Each owner replaces its entries; the defaults
// are the plain mpv forms so that the facade works before they land.
export interface LocalOps {
  toggle_pause(): Promise<void>;
  undo_step_for_play(): Promise<void>;
  seek_by(delta: number, exact: boolean): Promise<void>;
  seek_percent(p: number): Promise<void>;
  go_to_chapter(chapter: Chapter): Promise<void>;
  step_chapter(dir: 1 | -1): Promise<void>;
  set_volume(v: number): Promise<void>;
  toggle_mute(): Promise<void>;
  set_speed(x: number): Promise<void>;
  speed_step(current: number, dir: 1 | -1): number;
  play_queue_entry(entry: QueueEntry): Promise<void>;
  close_curtain(): Promise<void>;
}

const ignore = () => undefined;
const SPEEDS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4];

export const localOps: LocalOps = {
  async toggle_pause() {
    const s = PlayerStore;
    if (s.eofReached.value) {
      await mpv_command('seek', [0, 'absolute']).catch(ignore);
      await mpv_set_property('pause', false).catch(ignore);
    } else {
      await mpv_command('cycle', ['pause']).catch(ignore);
    }
  },
  async undo_step_for_play() {},
  async seek_by(delta, exact) {
    await mpv_command('seek', [delta, exact ? 'relative+exact' : 'relative']).catch(ignore);
  },
  async seek_percent(p) {
    await mpv_command('seek', [Math.min(100, Math.max(0, p)), 'absolute-percent']).catch(ignore);
  },
  async go_to_chapter(chapter) {
    await mpv_set_property('chapter', chapter.index).catch(ignore);
  },
  async step_chapter(dir) {
    await mpv_command('add', ['chapter', dir]).catch(ignore);
  },
  async set_volume(v) {
    const max = volume_max();
    const value = Math.min(max, Math.max(0, Math.round(v)));
    await mpv_set_property('volume', value).catch(ignore);
    try {
      localStorage.setItem('halvane.volume', JSON.stringify(value));
    } catch {
      // the value still holds for this session
    }
  },
  async toggle_mute() {
    await mpv_command('cycle', ['mute']).catch(ignore);
  },
  async set_speed(x) {
    const v = Math.round(Math.min(4, Math.max(0.25, x)) * 100) / 100;
    await mpv_set_property('speed', v).catch(ignore);
    toast(t('osd.speed', { value: v }));
  },
  speed_step(current, dir) {
    if (dir > 0) return SPEEDS.find((v) => v > current + 1e-9) ?? 4;
    return [...SPEEDS].reverse().find((v) => v < current - 1e-9) ?? 0.25;
  },
  async play_queue_entry(entry) {
    await localOps.close_curtain();
    await mpv_command('playlist-play-index', [entry.index]).catch(ignore);
    await mpv_set_property('pause', false).catch(ignore);
  },
  async close_curtain() {},
};

export function provide_local_ops(ops: Partial<LocalOps>): void {
  Object.assign(localOps, ops);
}

export function volume_max(): number {
  return PlayerStore.amplify.value ? 200 : 100;
}

// The index of the chapter that holds `t`, −1 before the first.
export function chapter_at(chapters: readonly Chapter[], t: number): number {
  let found = -1;
  chapters.forEach((c, i) => {
    if (c.time <= t) found = i;
  });
  return found;
}

// The values, read afresh each time.
export const PlaybackFacade = {
  get remote() {
    return CastStore.remote.value;
  },
  get session() {
    return CastStore.active.value;
  },
  get position() {
    return this.remote ? CastStore.time.value : PlayerStore.timePos.value;
  },
  get duration() {
    return this.remote ? CastStore.duration.value : PlayerStore.duration.value;
  },
  get paused() {
    return this.remote ? CastStore.paused.value : PlayerStore.paused.value || PlayerStore.eofReached.value;
  },
  get volume() {
    return this.remote ? CastStore.volume.value * 100 : PlayerStore.volume.value;
  },
  get muted() {
    if (this.remote) return CastStore.muted.value;
    return (PlayerStore.muted.value && !gestureMuted.value) || PlayerStore.volume.value === 0;
  },
  get chapterIndex() {
    return this.remote ? chapter_at(PlayerStore.chapters.value, CastStore.time.value) : PlayerStore.chapterIndex.value;
  },
  get can(): Record<Capability, boolean> {
    const local = !CastStore.remote.value;
    const transport = CastStore.transport.value;
    const noSession = !CastStore.active.value;
    return {
      local: true,
      volume: local || CastStore.volumeAdjustable.value,
      trackChoice: local || transport !== 'dlna',
      subChoice: local || transport !== 'airplay' || CastStore.airplayTracks.value,
      speed: local,
      frameStep: local,
      zoom: local,
      loop: local,
      delays: local,
      screenshot: local,
      mini: local,
      picture: local,
      leveling: local,
      secondSub: local,
      trash: noSession,
      audioMix: noSession,
    };
  },
};

// True (refused, with its message) when a room member may not drive. A
// change it lets through holds the room's corrections off until published.
export function room_refuses(): boolean {
  if (RoomStore.on.value && !RoomStore.mayDrive.value) {
    toast(t('sync.host_only'));
    return true;
  }
  if (RoomStore.on.value) remoteOps.room_hold();
  return false;
}

// True (refused, with its message) when the action cannot run now.
export function gate_action(id: string): boolean {
  const a = action_by_id(id);
  if (!a) return false;
  if (a.cap !== 'local' && !PlaybackFacade.can[a.cap]) {
    toast(t('cast.not_while_casting'));
    return true;
  }
  if (RoomStore.on.value && a.room === 'solo') {
    toast(t('sync.not_in_room'));
    return true;
  }
  return false;
}

function room_speed(): number {
  return RoomStore.timeline.value?.speed || 1;
}

export function report_to_room(r: { paused?: boolean; position?: number; speed?: number } = {}): void {
  if (!RoomStore.on.value) return;
  const paused = r.paused ?? PlaybackFacade.paused;
  let position = r.position ?? (PlaybackFacade.remote ? CastStore.time.value : interpolated_time());
  const duration = PlaybackFacade.duration;
  position = duration > 0 ? Math.min(duration, Math.max(0, position)) : Math.max(0, position);
  remoteOps.room_publish_position(paused, position, r.speed ?? room_speed());
}

export async function playback_toggle_pause(): Promise<void> {
  if (room_refuses()) return;
  const wasPlaying = !PlaybackFacade.paused;
  if (PlaybackFacade.remote) {
    await remoteOps.cast_toggle_play();
  } else {
    if (!PlayerStore.hasFile.value) return;
    if (PlayerStore.paused.value) await localOps.undo_step_for_play();
    await localOps.toggle_pause();
  }
  report_to_room({ paused: wasPlaying });
}

export async function playback_seek_relative(delta: number, exact = false): Promise<void> {
  if (room_refuses()) return;
  const from = PlaybackFacade.position;
  if (PlaybackFacade.remote) await remoteOps.cast_seek(CastStore.time.value + delta);
  else await localOps.seek_by(delta, exact);
  report_to_room({ position: from + delta });
}

export async function playback_seek_percent(p: number): Promise<void> {
  if (room_refuses()) return;
  const duration = PlaybackFacade.duration;
  if (PlaybackFacade.remote) {
    const target = p >= 100 ? Math.max(0, duration - 5) : (duration * p) / 100;
    await remoteOps.cast_seek(target);
    report_to_room({ position: target });
    return;
  }
  await localOps.seek_percent(p);
  report_to_room({ position: (duration * Math.min(100, Math.max(0, p))) / 100 });
}

export async function playback_go_to_chapter(chapter: Chapter): Promise<void> {
  if (room_refuses()) return;
  if (PlaybackFacade.remote) {
    await remoteOps.cast_seek(chapter.time);
    const title = chapter.title || t('chapter.generic', { n: chapter.index + 1 });
    toast(title, { sub: format_chapter_time(chapter.time) });
  } else {
    await localOps.go_to_chapter(chapter);
  }
  report_to_room({ position: chapter.time });
}

export async function playback_step_chapter(dir: 1 | -1): Promise<void> {
  if (room_refuses()) return;
  if (!PlaybackFacade.remote) {
    await localOps.step_chapter(dir);
    return;
  }
  const chapters = PlayerStore.chapters.value;
  if (!chapters.length) return;
  const t = CastStore.time.value + 0.5;
  const n = chapters.filter((c) => c.time <= t).length - 1;
  const target = n + dir;
  if (target > chapters.length - 1) return;
  const chapter = chapters[Math.max(0, target)];
  if (chapter) await playback_go_to_chapter(chapter);
}

export async function playback_step_queue(dir: 1 | -1): Promise<void> {
  if (room_refuses()) return;
  if (CastStore.active.value) {
    await remoteOps.cast_step_queue(dir);
    return;
  }
  await localOps.close_curtain();
  await mpv_command(dir > 0 ? 'playlist-next' : 'playlist-prev').catch(ignore);
}

export async function playback_play_entry(entry: QueueEntry): Promise<void> {
  if (room_refuses()) return;
  if (CastStore.active.value) await remoteOps.cast_play_entry(entry);
  else await localOps.play_queue_entry(entry);
}

export async function playback_set_volume(v: number): Promise<void> {
  if (PlaybackFacade.remote) {
    if (v > 0) await remoteOps.cast_unmute();
    await remoteOps.cast_set_volume(v / 100);
    return;
  }
  if (v > 0 && PlayerStore.muted.value) await localOps.toggle_mute();
  await localOps.set_volume(v);
}

export async function playback_change_volume(delta: number): Promise<void> {
  if (PlaybackFacade.remote) {
    if (delta > 0) await remoteOps.cast_unmute();
    await remoteOps.cast_change_volume(delta / 100);
    return;
  }
  if (delta > 0 && PlayerStore.muted.value) await localOps.toggle_mute();
  const value = Math.min(volume_max(), Math.max(0, Math.round(PlayerStore.volume.value + delta)));
  await localOps.set_volume(value);
  toast(t('osd.volume', { value }), { progress: Math.min(1, value / 100) });
}

export async function playback_toggle_mute(): Promise<void> {
  if (PlaybackFacade.remote) await remoteOps.cast_toggle_mute();
  else await localOps.toggle_mute();
}

export async function playback_set_speed(x: number): Promise<void> {
  if (room_refuses()) return;
  await localOps.set_speed(x);
  report_to_room({ speed: PlayerStore.speed.value });
}

export async function playback_step_speed(dir: 1 | -1): Promise<void> {
  const current = RoomStore.on.value ? room_speed() : PlayerStore.speed.value;
  await playback_set_speed(localOps.speed_step(current, dir));
}

export function playback_show_time(): void {
  const duration = PlaybackFacade.duration;
  if (!(duration > 0)) return;
  const pos = Math.min(duration, Math.max(0, PlaybackFacade.position));
  const rate = PlaybackFacade.remote ? 1 : PlayerStore.speed.value || 1;
  const left = (duration - pos) / rate;
  const sub =
    rate === 1
      ? t('osd.time_left', { time: format_time(left) })
      : t('osd.time_left_speed', { time: format_time(left), speed: rate });
  toast(t('osd.time', { pos: format_time(pos), dur: format_time(duration) }), { sub, progress: pos / duration });
}
