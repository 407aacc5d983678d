// Zoom (×1 to ×8, as a power-of-two exponent) and pan of the picture.
import { invoke } from '../native';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { scripts } from '../player/mpv_scripts';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export interface ZoomState {
  z: number;
  x: number;
  y: number;
}
export interface View {
  vw: number;
  vh: number;
  videoW: number;
  videoH: number;
}

export const Z_MAX = 3;

// The video fitted into the viewport; null without a video size.
export function base_size(v: View): { w: number; h: number } | null {
  if (!(v.videoW > 0 && v.videoH > 0 && v.vw > 0 && v.vh > 0)) return null;
  const k = Math.min(v.vw / v.videoW, v.vh / v.videoH);
  return { w: v.videoW * k, h: v.videoH * k };
}

export function clamp_pan(s: ZoomState, v: View): ZoomState {
  const b = base_size(v);
  if (!b) return { ...s, x: 0, y: 0 };
  const zw = b.w * 2 ** s.z, zh = b.h * 2 ** s.z;
  const lim = (zoomed: number, view: number) => (zoomed > view ? (zoomed - view) / (2 * zoomed) : 0);
  const lx = lim(zw, v.vw), ly = lim(zh, v.vh);
  return { z: s.z, x: Math.min(lx, Math.max(-lx, s.x)), y: Math.min(ly, Math.max(-ly, s.y)) };
}

// Zooms about the pointer: the point under it stays where it is.
export function zoom_step(s: ZoomState, v: View, px: number, py: number, dz: number): ZoomState | null {
  const z = Math.min(Z_MAX, Math.max(0, s.z + dz));
  if (z === s.z) return null;
  const b = base_size(v);
  if (!b) return null;
  const ratio = 2 ** (z - s.z);
  const sw = b.w * 2 ** s.z, sh = b.h * 2 ** s.z;
  const x = s.x - ((px - v.vw / 2) / sw) * (1 - 1 / ratio);
  const y = s.y - ((py - v.vh / 2) / sh) * (1 - 1 / ratio);
  return clamp_pan({ z, x, y }, v);
}

export function pan_step(s: ZoomState, v: View, dx: number, dy: number): ZoomState {
  const b = base_size(v);
  if (!b) return s;
  return clamp_pan({ z: s.z, x: s.x + dx / (b.w * 2 ** s.z), y: s.y + dy / (b.h * 2 ** s.z) }, v);
}

export const zoom_percent = (z: number): number => Math.round(2 ** z * 100);

const round6 = (v: number): number => Math.round(v * 1e6) / 1e6;

export const zoom = {
  state: { z: 0, x: 0, y: 0 } as ZoomState,
  view: (): View => ({
    vw: window.innerWidth,
    vh: window.innerHeight,
    videoW: PlayerStore.videoW.value,
    videoH: PlayerStore.videoH.value,
  }),
};

async function apply(): Promise<void> {
  const { z, x, y } = zoom.state;
  const [rz, rx, ry] = [round6(z), round6(x), round6(y)];
  if (scripts.zoompan) {
    await mpv_command('script-message-to', ['zoompan', 'zoompan', String(rz), String(rx), String(ry)]).catch(unexpected('input/zoom: mpv_command script-message-to'));
    return;
  }
  try {
    await invoke('zoom_pan', { z: rz, x: rx, y: ry });
  } catch {
    await mpv_set_property('video-zoom', rz).catch(unexpected('input/zoom: mpv_set_property video-zoom'));
    await mpv_set_property('video-pan-x', rx).catch(unexpected('input/zoom: mpv_set_property video-pan-x'));
    await mpv_set_property('video-pan-y', ry).catch(unexpected('input/zoom: mpv_set_property video-pan-y'));
  }
}

export function zoom_at(px: number, py: number, dz: number): void {
  const next = zoom_step(zoom.state, zoom.view(), px, py, dz);
  if (!next) return;
  zoom.state = next;
  void apply();
  toast(t('osd.zoom', { value: zoom_percent(next.z) }));
}

export function pan_by(dx: number, dy: number): void {
  zoom.state = pan_step(zoom.state, zoom.view(), dx, dy);
  void apply();
}

export function zoom_reset(quiet = false): void {
  const s = zoom.state;
  if (s.z === 0 && s.x === 0 && s.y === 0) return;
  zoom.state = { z: 0, x: 0, y: 0 };
  void apply();
  if (!quiet) toast(t('osd.zoom', { value: 100 }));
}

export function reclamp_zoom(): void {
  if (zoom.state.z <= 0.0001) return;
  zoom.state = clamp_pan(zoom.state, zoom.view());
  void apply();
}

export const zoomed = (): boolean => zoom.state.z > 0.0001;
