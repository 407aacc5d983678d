// The page's side of the "libmpv" plugin: one player per window label.
import { invoke, listen } from '../native';

export type MpvFormat = 'flag' | 'int64' | 'double' | 'string';
export type MpvValue = string | number | boolean | null;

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
}

export const windowLabel = 'main';

export function mpv_init(mpvConfig: MpvConfig): Promise<void> {
  return invoke('plugin:libmpv|init', { mpvConfig, windowLabel });
}

export function mpv_command(name: string, args: (string | number)[] = []): Promise<unknown> {
  return invoke('plugin:libmpv|command', { name, args, windowLabel });
}

export function mpv_set_property(name: string, value: unknown): Promise<void> {
  return invoke('plugin:libmpv|set_property', { name, value, windowLabel });
}

export function mpv_get_property<T = unknown>(name: string, format: MpvFormat): Promise<T> {
  return invoke<T>('plugin:libmpv|get_property', { name, format, windowLabel });
}

export function mpv_destroy(): Promise<void> {
  return invoke('plugin:libmpv|destroy', { windowLabel });
}

export function mpv_observe(handler: (ev: MpvEvent) => void): () => void {
  return listen<MpvEvent>(`mpv-event-${windowLabel}`, handler);
}
