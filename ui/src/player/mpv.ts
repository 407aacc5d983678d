// The page's side of the "libmpv" plugin: one player per window label.
import { invoke, listen } from '../native';

export type MpvFormat = 'flag' | 'int64' | 'double' | 'string';
// A list goes to mpv as a list, so that no item is split on a separator.
export type MpvValue = string | number | boolean | null | string[];

export interface MpvConfig {
  initialOptions: Record<string, MpvValue>;
  observedProperties: Record<string, MpvFormat>;
}

export interface MpvEvent {
  event: 'property-change' | 'file-loaded' | 'end-file' | 'playback-restart' | 'queue-overflow';
  name: string | null;
  data: unknown;
  reason: string | null;
  // Why a file failed to open (end-file with the reason "error").
  error?: string | null;
  // What yt-dlp said about a link it could not open.
  ytdlp?: string | null;
}

export const windowLabel = 'main';

// The file given at launch that the native side opened before the page ran
// (its picture already shows), until the page's own load of it.
let preloaded: string | null = null;

export function preloaded_file(): string | null {
  return preloaded;
}

export async function mpv_init(mpvConfig: MpvConfig): Promise<void> {
  const r = await invoke('plugin:libmpv|init', { mpvConfig, windowLabel });
  preloaded = typeof r?.preloaded === 'string' ? r.preloaded : null;
}

export function mpv_command(name: string, args: (string | number)[] = []): Promise<unknown> {
  if (name === 'loadfile') preloaded = null;
  return invoke('plugin:libmpv|command', { name, args, windowLabel });
}

export function mpv_set_property(name: string, value: unknown): Promise<unknown> {
  return invoke('plugin:libmpv|set_property', { name, value, windowLabel });
}

// The property's format decides the type of its value, which the command's
// declaration (any value) cannot.
export function mpv_get_property<T = unknown>(name: string, format: MpvFormat): Promise<T> {
  return invoke('plugin:libmpv|get_property', { name, format, windowLabel }) as Promise<T>;
}

export function mpv_destroy(): Promise<unknown> {
  return invoke('plugin:libmpv|destroy', { windowLabel });
}

export function mpv_observe(handler: (ev: MpvEvent) => void): () => void {
  return listen<MpvEvent>(`mpv-event-${windowLabel}`, handler);
}
