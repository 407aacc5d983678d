// How the current file plays: speed, volume and amplification, mute,
// pause, repeat, the A-B segment, loudness levelling, picture transforms.
import { t } from '../i18n/locale';
import { format_time } from '../player/format';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { refresh_properties } from '../player/running';
import { PlayerStore } from '../player/store';
import { SettingsStore } from '../player/stores';
import { toast } from '../player/toast';
import { read_flag, read_text } from '../player/mpv_read';
import { read_pref, write_pref } from './prefs';
import { unexpected } from '../player/unexpected';

export const SPEED_LADDER = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4] as const;
const SPEED_MIN = 0.25;
const SPEED_MAX = 4;
const SPEED_TOLERANCE = 0.005;


export async function set_speed(value: number): Promise<number> {
  const v = Math.round(Math.min(SPEED_MAX, Math.max(SPEED_MIN, value)) * 100) / 100;
  await mpv_set_property('speed', v).catch(unexpected('playback/controls: mpv_set_property speed'));
  toast(t('osd.speed', { value: v }), { progress: (v - SPEED_MIN) / (SPEED_MAX - SPEED_MIN) });
  return v;
}

export function speed_step(current: number, direction: 1 | -1): number {
  if (direction > 0) return SPEED_LADDER.find((s) => s > current + SPEED_TOLERANCE) ?? SPEED_MAX;
  return [...SPEED_LADDER].reverse().find((s) => s < current - SPEED_TOLERANCE) ?? SPEED_MIN;
}

export function volume_max(): number {
  return PlayerStore.amplify.value ? 200 : 100;
}

async function write_volume(value: number, max: number): Promise<number> {
  const v = Math.round(Math.min(max, Math.max(0, Number.isFinite(value) ? value : 0)));
  await mpv_set_property('volume', v).catch(unexpected('playback/controls: mpv_set_property volume'));
  write_pref('halvane.volume', String(v));
  return v;
}

export function set_volume(value: number): Promise<number> {
  return write_volume(value, volume_max());
}

export function stored_amplify(): boolean {
  return read_pref('halvane.amplify') !== 'off';
}

export async function set_amplify(on: boolean): Promise<void> {
  PlayerStore.amplify.value = on;
  // Lowered first, so the volume never sits above its new maximum.
  if (!on && PlayerStore.volume.value > 100) await write_volume(100, 100);
  await mpv_set_property('volume-max', on ? 200 : 100).catch(unexpected('playback/controls: mpv_set_property volume-max'));
  write_pref('halvane.amplify', on ? 'on' : 'off');
}

export async function toggle_mute(): Promise<void> {
  const format = await read_text('audio-out-params/format');
  if (format?.startsWith('spdif')) {
    toast(t('osd.volume_spdif'));
    return;
  }
  const wasMuted = (await read_flag('mute')) ?? PlayerStore.muted.value;
  await mpv_command('cycle', ['mute']).catch(unexpected('playback/controls: mpv_command cycle'));
  toast(t(wasMuted ? 'osd.sound_on' : 'osd.sound_off'));
}

export async function toggle_pause(): Promise<void> {
  if (!PlayerStore.hasFile.value) return;
  if (await read_flag('eof-reached')) {
    await mpv_command('seek', [0, 'absolute']).catch(unexpected('playback/controls: mpv_command seek'));
    await mpv_set_property('pause', false).catch(unexpected('playback/controls: mpv_set_property pause'));
  } else {
    await mpv_command('cycle', ['pause']).catch(unexpected('playback/controls: mpv_command cycle'));
  }
  await refresh_properties();
}

export type LoopMode = 'off' | 'all' | 'one';

export function loop_label(mode: LoopMode): string {
  return t(`loop.${mode}`);
}

export function stored_loop_mode(): LoopMode {
  const v = read_pref('halvane.loop');
  if (v === 'inf') return 'one';
  return v === 'all' || v === 'one' ? v : 'off';
}

export async function set_loop_mode(mode: LoopMode): Promise<void> {
  PlayerStore.loopMode.value = mode;
  await mpv_command('set', ['loop-file', mode === 'one' ? 'inf' : 'no']).catch(unexpected('playback/controls: mpv_command set'));
  await mpv_command('set', ['loop-playlist', mode === 'all' ? 'inf' : 'no']).catch(unexpected('playback/controls: mpv_command set'));
  write_pref('halvane.loop', mode);
}

export async function cycle_loop_mode(): Promise<void> {
  const next: LoopMode = { off: 'all', all: 'one', one: 'off' }[PlayerStore.loopMode.value] as LoopMode;
  await set_loop_mode(next);
  toast({ off: t('osd.loop_off'), all: t('osd.loop_all'), one: t('osd.loop_one') }[next]);
}

export async function ab_loop_step(): Promise<void> {
  const s = PlayerStore;
  if (!s.hasFile.value) return;
  const now = s.timePos.value;
  const a = s.loopA.value;
  if (a === null) {
    await mpv_command('set', ['ab-loop-a', String(now)]).catch(unexpected('playback/controls: mpv_command set'));
    s.loopA.value = now;
    toast(t('osd.ab_a', { time: format_time(now) }));
  } else if (s.loopB.value === null) {
    if (!(now > a)) {
      toast(t('osd.ab_after_a'));
      return;
    }
    await mpv_command('set', ['ab-loop-b', String(now)]).catch(unexpected('playback/controls: mpv_command set'));
    s.loopB.value = now;
    toast(t('osd.ab_on', { time: format_time(now - a) }));
  } else {
    await ab_loop_clear();
  }
}

async function clear_points(): Promise<boolean> {
  const s = PlayerStore;
  if (s.loopA.value === null && s.loopB.value === null) return false;
  await mpv_command('set', ['ab-loop-a', 'no']).catch(unexpected('playback/controls: mpv_command set'));
  await mpv_command('set', ['ab-loop-b', 'no']).catch(unexpected('playback/controls: mpv_command set'));
  s.loopA.value = null;
  s.loopB.value = null;
  return true;
}

export async function ab_loop_clear(): Promise<void> {
  if (await clear_points()) toast(t('osd.ab_off'));
}

export async function ab_loop_reset(): Promise<void> {
  await clear_points();
}

const LEVELLING_FILTER = '@hvnorm:lavfi=[dynaudnorm=f=250:g=15:p=0.9]';

export async function set_normalise(on: boolean): Promise<void> {
  PlayerStore.normalize.value = on;
  await mpv_command('af', on ? ['add', LEVELLING_FILTER] : ['remove', '@hvnorm']).catch(unexpected('playback/controls: mpv_command af'));
  write_pref('halvane.normalise', on ? 'on' : 'off');
}

// The user's switch (key, menu).
export async function toggle_normalise(): Promise<void> {
  if (SettingsStore.bitstream.value) {
    toast(t('set.normalize'), { sub: t('osd.leveling_spdif') });
    return;
  }
  const on = !PlayerStore.normalize.value;
  await set_normalise(on);
  toast(t(on ? 'osd.leveling_on' : 'osd.leveling_off'));
}

let transformed = false;

export async function set_video_transform(prop: string, value: string): Promise<void> {
  transformed = true;
  await mpv_command('set', [prop, value]).catch(unexpected('playback/controls: mpv_command set'));
}

export async function reset_video_transform(): Promise<void> {
  if (!transformed) return;
  transformed = false;
  await mpv_command('set', ['video-rotate', '0']).catch(unexpected('playback/controls: mpv_command set'));
  await mpv_command('set', ['video-aspect-override', '-2']).catch(unexpected('playback/controls: mpv_command set'));
  await mpv_command('set', ['panscan', '0']).catch(unexpected('playback/controls: mpv_command set'));
  await mpv_command('set', ['video-crop', '']).catch(unexpected('playback/controls: mpv_command set'));
}

// After mpv started: the stored levelling and SDR colour mode.
export async function apply_stored_controls(): Promise<void> {
  const sdr = read_pref('halvane.sdrcolor') === 'system' ? 'system' : 'mpv';
  PlayerStore.sdrColor.value = sdr;
  write_pref('halvane.sdrcolor', sdr);
  await set_normalise(read_pref('halvane.normalise') === 'on');
}
