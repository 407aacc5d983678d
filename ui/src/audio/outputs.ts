// The playback device and its own audio offset, added to each file's audio
// delay while that device plays.
import { signal } from '@preact/signals';
import { invoke, listen } from '../native';
import { mpv_command, mpv_get_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { clamp, round_delay, signed_seconds } from './delay_math';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export interface AudioOutput {
  id: string;
  name: string;
}

export const AudioOutputStore = {
  id: signal<string | null>(null),
  name: signal<string | null>(null),
  offset: signal(0),
};

// The device offset now inside mpv's audio-delay, and the file's own delay
// without it.
export const audioState = {
  applied: signal(0),
  userDelay: signal(0),
  lastDefault: null as AudioOutput | null,
  eventSeen: false,
};

const KEY = 'halvane.audioOffsets';

type Offsets = Record<string, { name: string; offset: number }>;

export function read_offsets(): Offsets {
  try {
    const v = JSON.parse(localStorage.getItem(KEY) ?? '{}') as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Offsets) : {};
  } catch {
    return {};
  }
}

export function stored_offset(id: string | null): number {
  if (!id) return 0;
  const e = read_offsets()[id];
  const n = e && typeof e.offset === 'number' && Number.isFinite(e.offset) ? e.offset : 0;
  return clamp(n, -2, 2);
}

function write_offset(id: string, name: string, offset: number): void {
  const all = read_offsets();
  if (offset === 0) delete all[id];
  else all[id] = { name, offset };
  try {
    if (Object.keys(all).length) localStorage.setItem(KEY, JSON.stringify(all));
    else localStorage.removeItem(KEY);
  } catch {
    // a failed write is ignored
  }
}

// The device mpv is told to use: none for "auto".
export function mpv_device(setting: string | null, list: unknown): AudioOutput | null {
  if (!setting || setting === 'auto') return null;
  const entries = Array.isArray(list) ? (list as { name?: unknown; description?: unknown }[]) : [];
  const entry = entries.find((e) => e?.name === setting);
  const desc = typeof entry?.description === 'string' ? entry.description.trim() : '';
  const slash = setting.indexOf('/');
  const id = slash >= 0 ? setting.slice(slash + 1) : setting;
  return { id, name: desc || id };
}

// Moves mpv's audio-delay by the difference to the new offset.
export function apply_offset(next: number): void {
  const applied = audioState.applied.value;
  if (PlayerStore.hasFile.value && next !== applied) {
    void mpv_command('add', ['audio-delay', round_delay(next - applied)]).catch(unexpected('audio/outputs: mpv_command add'));
  }
  audioState.applied.value = next;
}

let refreshGen = 0;

export async function refresh_audio_output(): Promise<void> {
  const gen = ++refreshGen;
  let device: AudioOutput | null = null;
  try {
    const setting = await mpv_get_property<string>('audio-device', 'string');
    if (setting && setting !== 'auto') device = mpv_device(setting, await device_list());
  } catch {
    device = null;
  }
  if (gen !== refreshGen) return;
  device ??= audioState.lastDefault;
  const s = AudioOutputStore;
  const old = s.offset.value;
  s.id.value = device?.id ?? null;
  s.name.value = device?.name ?? null;
  s.offset.value = stored_offset(device?.id ?? null);
  if (s.offset.value !== old) apply_offset(s.offset.value);
}

// mpv's device list, read entry by entry.
async function device_list(): Promise<{ name: string; description: string }[]> {
  const out: { name: string; description: string }[] = [];
  const n = await mpv_get_property<number>('audio-device-list/count', 'int64').catch(unexpected('audio/outputs: mpv_get_property audio-device-list/count', 0));
  for (let i = 0; i < Math.min(n, 256); i++) {
    const name = await mpv_get_property<string>(`audio-device-list/${i}/name`, 'string').catch(unexpected('audio/outputs: mpv_get_property', ''));
    const description = await mpv_get_property<string>(`audio-device-list/${i}/description`, 'string').catch(unexpected('audio/outputs: mpv_get_property', ''));
    out.push({ name, description });
  }
  return out;
}

export function set_device_offset(seconds: number): void {
  const s = AudioOutputStore;
  if (!s.id.value || !s.name.value) return;
  const v = round_delay(clamp(seconds, -2, 2));
  write_offset(s.id.value, s.name.value, v);
  if (v !== s.offset.value) {
    s.offset.value = v;
    apply_offset(v);
  }
}

export function step_device_offset(step: number): void {
  const s = AudioOutputStore;
  if (!s.name.value) return;
  set_device_offset(s.offset.value + step);
  toast(t('osd.device_offset', { device: s.name.value, value: signed_seconds(s.offset.value) }));
}

function as_output(v: unknown): AudioOutput | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as { id?: unknown; name?: unknown };
  return typeof o.id === 'string' ? { id: o.id, name: typeof o.name === 'string' ? o.name : o.id } : null;
}

// Follows the system's default device while the page lives.
export function audio_output_start(): () => void {
  const stop = listen<unknown>('halvane://audio-output', (payload) => {
    audioState.eventSeen = true;
    audioState.lastDefault = as_output(payload);
    void refresh_audio_output();
  });
  void invoke('audio_output_default')
    .then((v) => {
      if (!audioState.eventSeen) audioState.lastDefault = as_output(v);
    })
    .catch(unexpected('audio/outputs: .then'))
    .then(() => refresh_audio_output());
  return stop;
}

export function reset_audio_outputs(): void {
  AudioOutputStore.id.value = null;
  AudioOutputStore.name.value = null;
  AudioOutputStore.offset.value = 0;
  audioState.applied.value = 0;
  audioState.userDelay.value = 0;
  audioState.lastDefault = null;
  audioState.eventSeen = false;
  refreshGen++;
}
