// The second subtitle line: which track, its delay, where it sits and the
// message that tells the sublines script.
import { invoke } from '../native';
import { SUBTITLE_EXTENSIONS } from '../player/extensions';
import { mpv_command } from '../player/mpv';
import { PlayerStore, type Track } from '../player/store';
import { SecondSubStore } from '../player/stores';
import { toast } from '../player/toast';
import { chrome, links } from '../page_state/links';
import { round_delay, signed_seconds } from './delay_math';
import { memory } from './links';
import { drop_track_restore } from '../tracks/restore';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export type Edge = 'top' | 'bottom';
export interface Place {
  x: number;
  y: number;
  edge: Edge;
}
export interface Box {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

const later = (ms: number, fn: () => void) => setTimeout(fn, ms);

export async function select_second_sub(track: Track | null): Promise<void> {
  try {
    await mpv_command('set', ['secondary-sid', track ? String(track.id) : 'no']);
    toast(track ? t('osd.sub2_on', { track: track.label }) : t('osd.sub2_off'));
    later(200, () => void links.readTracks());
  } catch (err) {
    toast(t('osd.track_failed'));
    console.error('selectSecondSub failed:', err);
  }
}

export async function attach_second_sub(path: string): Promise<boolean> {
  try {
    await mpv_command('sub-add', [path, 'auto']);
    await links.readTracks();
    const found = [...PlayerStore.subTracks.value].reverse().find((t) => t.path === path);
    if (!found) return false;
    await mpv_command('set', ['secondary-sid', String(found.id)]);
    toast(t('osd.sub2_on', { track: found.label }));
    later(200, () => void links.readTracks());
    return true;
  } catch (err) {
    toast(t('osd.track_failed'));
    console.error('attachSecondSub failed:', err);
    return false;
  }
}

export async function pick_second_sub(): Promise<void> {
  if (!PlayerStore.hasFile.value) return;
  let picked: string[] | string | null = null;
  chrome.fileDialogOpen.value = true;
  try {
    picked = await invoke('plugin:dialog|open', {
      options: {
        multiple: false,
        filters: [
          { name: t('dialog.subtitles'), extensions: SUBTITLE_EXTENSIONS },
          { name: t('dialog.all_files'), extensions: ['*'] },
        ],
      },
    });
  } catch (err) {
    console.error('open dialog failed:', err);
  } finally {
    chrome.fileDialogOpen.value = false;
  }
  const file = Array.isArray(picked) ? picked[0] : picked;
  if (!file) return;
  if (await attach_second_sub(file)) {
    const t = PlayerStore.subTracks.value.find((x) => x.secondary) ?? null;
    memory.rememberSecond(PlayerStore.filePath.value, t);
  }
}

export async function choose_second_sub(track: Track | null): Promise<void> {
  drop_track_restore();
  await select_second_sub(track);
  if (track) SecondSubStore.shown.value = true;
  memory.rememberSecond(PlayerStore.filePath.value, track);
}

export function toggle_second_shown(): void {
  if (!PlayerStore.subTracks.value.some((t) => t.secondary)) {
    toast(t('osd.sub2_none'));
    return;
  }
  SecondSubStore.shown.value = !SecondSubStore.shown.value;
  toast(t(SecondSubStore.shown.value ? 'osd.sub2_shown' : 'osd.sub2_hidden'));
}

export function set_second_delay(seconds: number): void {
  const v = round_delay(seconds);
  SecondSubStore.delay.value = v;
  void mpv_command('set', ['secondary-sub-delay', String(v)]).catch(unexpected('audio/second_sub: mpv_command set'));
  toast(t('osd.sub2_delay', { value: signed_seconds(v) }));
  const path = PlayerStore.hasFile.value ? PlayerStore.filePath.value : null;
  if (path) memory.rememberDelay(path, 'sub2Delay', v);
}

export const step_second_delay = (step: number): void => set_second_delay(SecondSubStore.delay.value + step);

// ---- placement

const PLACE_KEY = 'halvane.sub2Place';

export function valid_place(v: unknown): Place | null {
  if (!v || typeof v !== 'object') return null;
  const p = v as Record<string, unknown>;
  const ok = (n: unknown) => typeof n === 'number' && Number.isFinite(n) && n >= 0 && n <= 1;
  if (!ok(p.x) || !ok(p.y) || (p.edge !== 'top' && p.edge !== 'bottom')) return null;
  return { x: p.x as number, y: p.y as number, edge: p.edge };
}

export function load_place(): Place | null {
  try {
    return valid_place(JSON.parse(localStorage.getItem(PLACE_KEY) ?? 'null'));
  } catch {
    return null;
  }
}

export function store_place(p: Place | null): void {
  SecondSubStore.place.value = p;
  try {
    if (p) localStorage.setItem(PLACE_KEY, JSON.stringify(p));
    else localStorage.removeItem(PLACE_KEY);
  } catch {
    // a failed write is ignored
  }
}

export const default_place = (marginY: number): Place => ({ x: 0.5, y: marginY / 720, edge: 'top' });

export interface Frame {
  chromeVisible: boolean;
  height: number;
  titleBarPx: number;
  liftOn: boolean;
  barPx: number;
}

// Keeps the line clear of the title bar and the control bar while they show.
export function clamp_place(p: Place, f: Frame): Place {
  if (!f.chromeVisible || !(f.height > 0)) return p;
  if (p.edge === 'top') return { ...p, y: Math.max(p.y, (f.titleBarPx + 4) / f.height) };
  if (f.liftOn && f.barPx > 0) return { ...p, y: Math.min(p.y, 1 - (f.barPx + 4) / f.height) };
  return p;
}

function numbers(text: string, count: number): number[] | null {
  const t = text.trim().replace(/^"(.*)"$/, '$1');
  const parts = t.split(/\s+/).filter(Boolean).map(Number);
  return parts.length === count && parts.every(Number.isFinite) ? parts : null;
}

export function parse_second_box(text: string): Box | null {
  const n = numbers(text, 4);
  if (!n) return null;
  const [x0, y0, x1, y1] = n as [number, number, number, number];
  return x1 > x0 && y1 > y0 ? { x0, y0, x1, y1 } : null;
}

export function parse_main_box(text: string): (Box & { pos: number; range: number }) | null {
  const n = numbers(text, 6);
  if (!n) return null;
  const [x0, y0, x1, y1, pos, range] = n as [number, number, number, number, number, number];
  return x1 > x0 && y1 > y0 && range > 0 ? { x0, y0, x1, y1, pos, range } : null;
}

// A drag of the second line: the new placement, and whether it snapped to
// the centre.
export function drag_place(
  start: Place,
  box: Box,
  dx: number,
  dy: number,
  w: number,
  h: number,
): { place: Place; snapped: boolean } {
  const bw = box.x1 - box.x0;
  const bh = box.y1 - box.y0;
  const gap = (start.edge === 'top' ? box.y0 : box.y1) - start.y;
  let x = start.x + dx / w;
  const snapped = Math.abs(x - 0.5) * w <= 12;
  if (snapped) x = 0.5;
  x = Math.min(Math.max(x, Math.min(bw / 2, 0.5)), Math.max(1 - bw / 2, 0.5));
  const top = Math.min(Math.max(box.y0 + dy / h, 0), Math.max(0, 1 - bh));
  const place: Place = top + bh / 2 > 0.5 ? { x, y: top + bh - gap, edge: 'bottom' } : { x, y: top - gap, edge: 'top' };
  return { place, snapped };
}

// The words of the script message for a visibility and a placement.
export function place_message(visible: boolean, p: Place): string[] {
  return ['sublines', 'place', visible ? '1' : '0', p.x.toFixed(4), p.y.toFixed(4), p.edge];
}

let lastMessage = '';

export function send_place(visible: boolean, p: Place): void {
  if (!SecondSubStore.drawer.value) return;
  const words = place_message(visible, p);
  const key = words.join(' ');
  if (key === lastMessage) return;
  lastMessage = key;
  void mpv_command('script-message-to', words).catch(unexpected('audio/second_sub: mpv_command script-message-to'));
}

export function forget_place_message(): void {
  lastMessage = '';
}

// ---- lifting the main line above the control bar

// The highest sub-pos (percent) at which the main line clears the bar.
export function lift_ceiling(height: number, bar: number, margin: number, gap = 8): number | null {
  const r = height - (margin * height) / 720;
  if (!(height > 0) || !(r > 0)) return null;
  return Math.min(100, Math.max(0, ((height - bar - gap) / r) * 100));
}

// A drag of the main line by dy pixels.
export function main_drag_pos(pos: number, dy: number, height: number, range: number): number {
  const v = pos + (dy / (height * range)) * 100;
  return Math.round(Math.min(100, Math.max(0, v)) * 10) / 10;
}
