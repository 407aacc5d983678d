// The window preferences, kept under "halvane.window" (version 3).
import { signal } from '@preact/signals';
import { parse_object, read_text, write_json } from '../player/storage';

export type AutoHide = 'always' | 'fullscreen' | 'never';
export type CursorHide = 'controls' | 'always' | 'never';
export type Pinch = 'resize' | 'zoom';
export type VideoClick = 'both' | 'fullscreen' | 'pause';
export type FitMode = 'free' | 'shape' | 'size';
export interface Geometry {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface WindowPrefs {
  remember: boolean;
  fitToVideo: boolean;
  videoSize: boolean;
  alwaysOnTop: boolean;
  snapMini: boolean;
  autoHide: AutoHide;
  hideDelay: number;
  cursorHide: CursorHide;
  pinch: Pinch;
  videoClick: VideoClick;
  fsMask: boolean;
  pauseShowsBar: boolean;
  geometry: Geometry | null;
}

export const KEY = 'halvane.window';
export const HIDE_DELAYS = [0, 800, 1200, 2000, 3000, 5000] as const;

export const DEFAULTS: WindowPrefs = {
  remember: false,
  fitToVideo: true,
  videoSize: false,
  alwaysOnTop: false,
  snapMini: true,
  autoHide: 'always',
  hideDelay: 1200,
  cursorHide: 'controls',
  pinch: 'resize',
  videoClick: 'both',
  fsMask: true,
  pauseShowsBar: true,
  geometry: null,
};

const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
function oneOf<T>(v: unknown, values: readonly T[]): v is T {
  return values.includes(v as T);
}
function geometry(v: unknown): Geometry | null {
  if (!v || typeof v !== 'object') return null;
  const g = v as Record<string, unknown>;
  const n = (k: string) => (typeof g[k] === 'number' && Number.isFinite(g[k]) ? (g[k] as number) : null);
  const x = n('x'), y = n('y'), w = n('w'), h = n('h');
  return x === null || y === null || w === null || h === null ? null : { x, y, w, h };
}

// Reads a stored value; anything unreadable counts as the default.
export function parse_window_prefs(raw: string | null): WindowPrefs {
  const out: WindowPrefs = { ...DEFAULTS };
  const o = parse_object(raw);
  if (!o) return out;
  const version = typeof o.v === 'number' ? o.v : 0;
  if (version >= 2 && isBool(o.remember)) out.remember = o.remember;
  if (version >= 3 && isBool(o.fitToVideo)) out.fitToVideo = o.fitToVideo;
  out.videoSize = (isBool(o.videoSize) ? o.videoSize : DEFAULTS.videoSize) && out.fitToVideo;
  for (const k of ['alwaysOnTop', 'snapMini', 'fsMask', 'pauseShowsBar'] as const) if (isBool(o[k])) out[k] = o[k];
  if (oneOf(o.autoHide, ['always', 'fullscreen', 'never'] as const)) out.autoHide = o.autoHide;
  if (oneOf(o.hideDelay, HIDE_DELAYS)) out.hideDelay = o.hideDelay;
  if (oneOf(o.cursorHide, ['controls', 'always', 'never'] as const)) out.cursorHide = o.cursorHide;
  if (oneOf(o.pinch, ['resize', 'zoom'] as const)) out.pinch = o.pinch;
  if (oneOf(o.videoClick, ['both', 'fullscreen', 'pause'] as const)) out.videoClick = o.videoClick;
  if ('geometry' in o) out.geometry = geometry(o.geometry);
  return out;
}

export const WindowPrefsStore = signal<WindowPrefs>({ ...DEFAULTS });

export function load_window_prefs(): void {
  WindowPrefsStore.value = parse_window_prefs(read_text(KEY));
}

// A failed write keeps the values for this session.
export function save_window_prefs(): void {
  write_json(KEY, { v: 3, ...WindowPrefsStore.value });
}

export function update_window_prefs(change: Partial<WindowPrefs>): void {
  WindowPrefsStore.value = { ...WindowPrefsStore.value, ...change };
  save_window_prefs();
}

export function fit_mode(p: WindowPrefs = WindowPrefsStore.value): FitMode {
  return !p.fitToVideo ? 'free' : p.videoSize ? 'size' : 'shape';
}
