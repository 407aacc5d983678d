// The seek bar's state and its stored preferences.
import { signal } from '@preact/signals';
import { gestureMuted } from '../facade/facade';
import { parse_object, read_text, write_text } from '../player/storage';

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


export const SeekPrefs = {
  timeRemaining: signal(false),
  thickness: signal<Thickness>('normal'),
  exact: signal(true),
};

export function load_seekbar_prefs(): void {
  SeekPrefs.timeRemaining.value = read_text('halvane.timeRemaining') === '1';
  const t = read_text('halvane.seekbarThickness');
  SeekPrefs.thickness.value = t === 'thick' || t === 'thicker' ? t : 'normal';
  const thumbs = parse_object(read_text('halvane.thumbs'));
  SeekPrefs.exact.value = typeof thumbs?.exact === 'boolean' ? thumbs.exact : true;
}

export function toggle_time_remaining(): void {
  const on = !SeekPrefs.timeRemaining.value;
  SeekPrefs.timeRemaining.value = on;
  write_text('halvane.timeRemaining', on ? '1' : '0');
}

export function set_seekbar_thickness(t: Thickness): void {
  SeekPrefs.thickness.value = t;
  write_text('halvane.seekbarThickness', t);
}
