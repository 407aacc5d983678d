// Seek steps and the wheel's preferences, kept under "halvane.seek".
import { signal } from '@preact/signals';
import { parse_object, read_text, write_json } from '../player/storage';

export type WheelMode = 'volume' | 'seek';
export type SpeedMod = 'alt' | 'ctrlShift' | 'off';
export interface WheelPrefs {
  reverseX: boolean;
  reverseY: boolean;
  sensX: number;
  sensY: number;
}
export interface SeekPrefs {
  short: number;
  long: number;
  wheel: WheelMode;
  wheelStep: number;
  speedMod: SpeedMod;
  wheelPrefs: WheelPrefs;
}

export const SEEK_KEY = 'halvane.seek';
export const SENSITIVITIES = [5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100, 120, 150, 200, 250, 300, 400];

export const SEEK_DEFAULTS: SeekPrefs = {
  short: 5,
  long: 10,
  wheel: 'volume',
  wheelStep: 5,
  speedMod: 'alt',
  wheelPrefs: { reverseX: false, reverseY: false, sensX: 100, sensY: 100 },
};

export function snap_sensitivity(v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) return 100;
  let best = SENSITIVITIES[0]!;
  for (const s of SENSITIVITIES) if (Math.abs(s - v) < Math.abs(best - v)) best = s;
  return best;
}

const seconds = (v: unknown, fallback: number): number =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(600, Math.max(1, Math.round(v))) : fallback;

export function parse_seek_prefs(raw: string | null): SeekPrefs {
  const out: SeekPrefs = { ...SEEK_DEFAULTS, wheelPrefs: { ...SEEK_DEFAULTS.wheelPrefs } };
  const o = parse_object(raw);
  if (!o) return out;
  out.short = seconds(o.short, out.short);
  out.long = seconds(o.long, out.long);
  out.wheelStep = seconds(o.wheelStep, out.wheelStep);
  if (o.wheel === 'volume' || o.wheel === 'seek') out.wheel = o.wheel;
  if (o.speedMod === 'alt' || o.speedMod === 'ctrlShift' || o.speedMod === 'off') out.speedMod = o.speedMod;
  const w = o.wheelPrefs;
  if (w && typeof w === 'object') {
    const p = w as Record<string, unknown>;
    out.wheelPrefs = {
      reverseX: typeof p.reverseX === 'boolean' ? p.reverseX : false,
      reverseY: typeof p.reverseY === 'boolean' ? p.reverseY : false,
      sensX: snap_sensitivity(p.sensX),
      sensY: snap_sensitivity(p.sensY),
    };
  }
  return out;
}

export const SeekPrefsStore = signal<SeekPrefs>(parse_seek_prefs(null));

export function load_seek_prefs(): void {
  SeekPrefsStore.value = parse_seek_prefs(read_text(SEEK_KEY));
}

// A failed write keeps the values for this session.
function save(p: SeekPrefs): void {
  SeekPrefsStore.value = p;
  write_json(SEEK_KEY, p);
}

export function set_seek_step(which: 'short' | 'long' | 'wheelStep', value: number): void {
  save({ ...SeekPrefsStore.value, [which]: seconds(value, SeekPrefsStore.value[which]) });
}
export function set_wheel_mode(mode: WheelMode): void {
  save({ ...SeekPrefsStore.value, wheel: mode });
}
export function set_speed_modifier(mod: SpeedMod): void {
  save({ ...SeekPrefsStore.value, speedMod: mod });
}
export function set_wheel_pref(p: Partial<WheelPrefs>): void {
  const w = { ...SeekPrefsStore.value.wheelPrefs, ...p };
  save({ ...SeekPrefsStore.value, wheelPrefs: { ...w, sensX: snap_sensitivity(w.sensX), sensY: snap_sensitivity(w.sensY) } });
}
