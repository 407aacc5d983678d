// The TV's remote: what the playback facade calls while the picture is on
// the TV. The state changes at once; the next status confirms it.
import { t } from '../i18n/locale';
import { toast } from '../player/toast';
import { native } from './commands';
import { CastStore } from './store';
import { unexpected } from '../player/unexpected';

function control(action: string, value: number | null): Promise<null> {
  return CastStore.transport.value === 'dlna' ? native.dlna_control(action, value) : native.cast_control(action, value);
}

async function steer(action: string, value: number | null): Promise<void> {
  try {
    await control(action, value);
  } catch (err) {
    console.error('cast control failed:', err);
    toast(t('cast.command_failed'));
  }
}

async function quietly(action: string, value: number | null): Promise<void> {
  await control(action, value).catch(unexpected('cast/remote_control: control'));
}

export async function cast_toggle_pause(): Promise<void> {
  const paused = CastStore.paused.value;
  CastStore.state.value = paused ? 'playing' : 'paused';
  await steer(paused ? 'play' : 'pause', null);
}

export async function cast_seek(target: number): Promise<void> {
  const d = CastStore.duration.value;
  const v = Math.max(0, d > 0 ? Math.min(d, target) : target);
  CastStore.time.value = v;
  await steer('seek', v);
}

export function cast_seek_by(delta: number): Promise<void> {
  return cast_seek(CastStore.time.value + delta);
}

export async function cast_set_volume(level: number): Promise<void> {
  if (!CastStore.volumeAdjustable.value) return;
  const v = Math.min(1, Math.max(0, level));
  CastStore.volume.value = v;
  await quietly('volume', v);
}

export async function cast_step_volume(delta: number): Promise<void> {
  if (!CastStore.volumeAdjustable.value) {
    toast(t('cast.volume_fixed'));
    return;
  }
  const p = cast_set_volume(CastStore.volume.value + delta);
  const v = CastStore.volume.value;
  toast(t('osd.volume', { value: Math.round(v * 100) }), { progress: v });
  await p;
}

export async function cast_unmute(): Promise<void> {
  if (!CastStore.muted.value || !CastStore.volumeAdjustable.value) return;
  CastStore.muted.value = false;
  await quietly('mute', 0);
}

export async function cast_toggle_mute(): Promise<void> {
  if (!CastStore.volumeAdjustable.value) {
    toast(t('cast.volume_fixed'));
    return;
  }
  const muted = !CastStore.muted.value;
  CastStore.muted.value = muted;
  toast(t(muted ? 'osd.sound_off' : 'osd.sound_on'));
  await quietly('mute', muted ? 1 : 0);
}
