// Subtitle and audio delays kept per file, the subtitle speed and size.
import { mpv_command, mpv_get_property, mpv_set_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { SecondSubStore } from '../player/stores';
import { toast } from '../player/toast';
import { clamp, rate_factor, round_delay, signed_seconds, sub_speed_text } from './delay_math';
import { memory } from './links';
import { AudioOutputStore, audioState } from './outputs';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export type Kind = 'sub' | 'audio';
const prop = (k: Kind) => (k === 'sub' ? 'sub-delay' : 'audio-delay');
const shown = (k: Kind, v: number) => t(k === 'sub' ? 'osd.sub_delay' : 'osd.audio_delay', { value: signed_seconds(v) });

const pending: Partial<Record<Kind, ReturnType<typeof setTimeout>>> = {};

function playing_path(): string | null {
  return PlayerStore.hasFile.value ? PlayerStore.filePath.value : null;
}

export function step_delay(kind: Kind, seconds: number): void {
  const path = playing_path();
  if (!path) return;
  void mpv_command('add', [prop(kind), seconds]).catch(unexpected('audio/delays: mpv_command add'));
  const current =
    kind === 'sub' ? PlayerStore.subDelay.value : PlayerStore.audioDelay.value - audioState.applied.value;
  const next = round_delay(current + seconds);
  if (kind === 'audio') audioState.userDelay.value = next;
  // The store follows mpv's own change; until then the next step counts from here.
  if (kind === 'sub') PlayerStore.subDelay.value = next;
  else PlayerStore.audioDelay.value = next + audioState.applied.value;
  toast(shown(kind, next));
  clearTimeout(pending[kind]);
  pending[kind] = setTimeout(() => void settle_delay(kind, path), 400);
}

async function settle_delay(kind: Kind, path: string): Promise<void> {
  pending[kind] = undefined;
  let v: number;
  try {
    v = await mpv_get_property<number>(prop(kind), 'double');
  } catch {
    return;
  }
  if (kind === 'audio') v -= audioState.applied.value;
  v = round_delay(v);
  memory.rememberDelay(path, kind === 'sub' ? 'subDelay' : 'audioDelay', v);
  if (kind === 'audio') audioState.userDelay.value = v;
}

export function reset_delay(kind: Kind): void {
  const path = playing_path();
  const value = kind === 'sub' ? 0 : audioState.applied.value;
  void mpv_command('set', [prop(kind), String(value)]).catch(unexpected('audio/delays: mpv_command set'));
  if (kind === 'audio') audioState.userDelay.value = 0;
  toast(shown(kind, 0));
  if (path) memory.rememberDelay(path, kind === 'sub' ? 'subDelay' : 'audioDelay', 0);
}

export async function restore_delays(): Promise<void> {
  const path = playing_path();
  if (!path) return;
  const d = memory.storedDelays(path);
  audioState.applied.value = AudioOutputStore.offset.value;
  audioState.userDelay.value = d.audio;
  SecondSubStore.delay.value = d.sub2;
  const sets: [string, number][] = [
    ['sub-delay', d.sub],
    ['secondary-sub-delay', d.sub2],
    ['audio-delay', round_delay(d.audio + audioState.applied.value)],
    ['sub-speed', d.subSpeed],
  ];
  for (const [name, value] of sets) await mpv_command('set', [name, String(value)]).catch(unexpected('audio/delays: mpv_command set'));
}

export function set_sub_speed(factor: number, locale?: string): void {
  const path = playing_path();
  if (!path) return;
  const f = Math.abs(factor - 1) <= 1e-6 ? 1 : factor;
  void mpv_set_property('sub-speed', f).catch(unexpected('audio/delays: mpv_set_property sub-speed'));
  memory.rememberSubSpeed(path, f);
  toast(t('osc.sub_speed'), { sub: sub_speed_text(f, locale) });
}

// The factor for subtitles made for `from` fps on a video at `to` fps.
export const speed_for = rate_factor;

export async function step_sub_scale(step: number): Promise<void> {
  const now = await mpv_get_property<number>('sub-scale', 'double').catch(unexpected('audio/delays: mpv_get_property sub-scale', 1));
  const v = Math.round(clamp((Number.isFinite(now) ? now : 1) + step, 0.5, 2) * 100) / 100;
  await mpv_command('set', ['sub-scale', String(v)]).catch(unexpected('audio/delays: mpv_command set'));
  toast(t('osd.sub_scale', { value: v }), { progress: (v - 0.5) / 1.5 });
}
