// The seek bar's state and its stored preferences.
import { signal } from '@preact/signals';
import { gestureMuted } from '../facade/facade';

export function create_seekbar_store() {
  return {
    value: signal(0),
    dragging: signal(false),
    hoverTime: signal<number | null>(null),
    hoverX: signal(0),
    thumbW: signal(184),
    wrapEl: null as HTMLElement | null,
    // Not reactive: read by the knob's follow rule only.
    settling: false,
    scrubbing: false,
    // Shared with the facade, which does not count this mute as the user's.
    gestureMuted,
    fingersDown: false,
  };
}

export type SeekBarStoreT = ReturnType<typeof create_seekbar_store>;
export let SeekBarStore: SeekBarStoreT = create_seekbar_store();

export function reset_seekbar_store(): void {
  SeekBarStore = create_seekbar_store();
}

// The last known video size, which the preview box keeps between files.
export const lastAspect = signal({ w: 16, h: 9 });

export type Thickness = 'normal' | 'thick' | 'thicker';

// Track, knob and pointer-pad heights in px.
export const THICKNESS: Record<Thickness, { track: number; knob: number; pad: number }> = {
  normal: { track: 4, knob: 12, pad: 6 },
  thick: { track: 7, knob: 16, pad: 8 },
  thicker: { track: 10, knob: 20, pad: 10 },
};

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // not kept
  }
}

export const SeekPrefs = {
  timeRemaining: signal(false),
  thickness: signal<Thickness>('normal'),
  exact: signal(true),
};

export function load_seekbar_prefs(): void {
  SeekPrefs.timeRemaining.value = read('halvane.timeRemaining') === '1';
  const t = read('halvane.seekbarThickness');
  SeekPrefs.thickness.value = t === 'thick' || t === 'thicker' ? t : 'normal';
  let exact = true;
  try {
    const v = JSON.parse(read('halvane.thumbs') ?? 'null') as unknown;
    if (v && typeof v === 'object' && typeof (v as { exact?: unknown }).exact === 'boolean') exact = (v as { exact: boolean }).exact;
  } catch {
    exact = true;
  }
  SeekPrefs.exact.value = exact;
}

export function toggle_time_remaining(): void {
  const on = !SeekPrefs.timeRemaining.value;
  SeekPrefs.timeRemaining.value = on;
  write('halvane.timeRemaining', on ? '1' : '0');
}

export function set_seekbar_thickness(t: Thickness): void {
  SeekPrefs.thickness.value = t;
  write('halvane.seekbarThickness', t);
}
