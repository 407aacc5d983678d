// Per-item and per-folder choices: tracks, delays, subtitle speed, crop,
// picture adjustment and upscaling.
import { folder_key, media_id } from './ids';
import { is_private } from './prefs';
import { is_obj, read_json, read_object, remove_key, write_capped, write_json, type Obj } from '../player/storage';

const TRACKS = 'halvane.tracks';
const FOLDERS = 'halvane.tracks.folder';
const PICTURE = 'halvane.picture';
const TRACKS_CAP = 300;
const FOLDERS_CAP = 200;

export type DelayKind = 'subDelay' | 'sub2Delay' | 'audioDelay';

export interface Adjust {
  brightness: number;
  contrast: number;
  saturation: number;
  gamma: number;
  hue: number;
}

export interface Crop {
  mode: string;
  rect: unknown;
  fw: number;
  fh: number;
}

// Writes the field, or deletes it when it holds its default.
function put(e: Obj, field: string, value: unknown, isDefault: boolean): void {
  if (isDefault) delete e[field];
  else e[field] = value;
}

function entry(store: Obj, key: string): Obj {
  const e = store[key];
  return is_obj(e) ? e : {};
}

// Changes one item's entry; nothing for a private path.
function edit_item(path: string, fn: (e: Obj) => void, now = Date.now()): void {
  if (is_private(path)) return;
  const store = read_object(TRACKS);
  const id = media_id(path);
  const e = entry(store, id);
  fn(e);
  e.ts = now;
  store[id] = e;
  write_capped(TRACKS, store, TRACKS_CAP);
}

function edit_folder(path: string, fn: (e: Obj) => void, now = Date.now()): void {
  if (is_private(path)) return;
  const key = folder_key(path);
  if (key === null) return;
  const store = read_object(FOLDERS);
  const e = entry(store, key);
  fn(e);
  e.ts = now;
  store[key] = e;
  write_capped(FOLDERS, store, FOLDERS_CAP);
}

function item_of(path: string): Obj | null {
  if (is_private(path)) return null;
  const e = read_object(TRACKS)[media_id(path)];
  return is_obj(e) ? e : null;
}

function folder_of(path: string): Obj | null {
  if (is_private(path)) return null;
  const key = folder_key(path);
  if (key === null) return null;
  const e = read_object(FOLDERS)[key];
  return is_obj(e) ? e : null;
}

export function remember_delay(path: string, kind: DelayKind, seconds: number): void {
  edit_item(path, (e) => put(e, kind, seconds, seconds === 0 || !Number.isFinite(seconds)));
}

const num = (v: unknown, dflt: number) => (typeof v === 'number' && Number.isFinite(v) ? v : dflt);

export function remembered_delays(path: string): Record<DelayKind, number> {
  const e = item_of(path);
  return { subDelay: num(e?.subDelay, 0), sub2Delay: num(e?.sub2Delay, 0), audioDelay: num(e?.audioDelay, 0) };
}

export function remember_sub_speed(path: string, speed: number): void {
  edit_item(path, (e) => put(e, 'subSpeed', speed, speed === 1 || !Number.isFinite(speed)));
}

export function remembered_sub_speed(path: string): number {
  return num(item_of(path)?.subSpeed, 1);
}

export function remember_crop(path: string, crop: Crop | null): void {
  edit_item(path, (e) => put(e, 'crop', crop, crop === null));
}

export function remembered_crop(path: string): Crop | null {
  const c = item_of(path)?.crop;
  return is_obj(c) && typeof c.mode === 'string' ? (c as unknown as Crop) : null;
}

export function remember_folder_crop_mode(path: string, mode: string | null): void {
  edit_folder(path, (e) => put(e, 'cropMode', mode, mode === null));
}

export function remembered_folder_crop_mode(path: string): string | null {
  const m = folder_of(path)?.cropMode;
  return typeof m === 'string' ? m : null;
}

// Missing fields count as 0.
export function complete_adjust(v: unknown): Adjust | null {
  if (!is_obj(v)) return null;
  return {
    brightness: num(v.brightness, 0),
    contrast: num(v.contrast, 0),
    saturation: num(v.saturation, 0),
    gamma: num(v.gamma, 0),
    hue: num(v.hue, 0),
  };
}

export function remembered_adjust(path: string): { file: Adjust | null; folder: Adjust | null; all: Adjust | null; hasFolder: boolean } {
  return {
    file: complete_adjust(item_of(path)?.adjust),
    folder: complete_adjust(folder_of(path)?.adjust),
    all: complete_adjust(read_json(PICTURE)),
    hasFolder: folder_key(path) !== null,
  };
}

export type Scope = 'all' | 'file' | 'folder';

function has_stored(path: string, scope: 'file' | 'folder', field: string): boolean {
  const e = scope === 'file' ? item_of(path) : folder_of(path);
  return e !== null && field in e;
}

function write_scoped(path: string, scope: 'file' | 'folder', field: string, value: unknown): void {
  if (value === null && !has_stored(path, scope, field)) return;
  const fn = (e: Obj) => put(e, field, value, value === null);
  if (scope === 'file') edit_item(path, fn);
  else edit_folder(path, fn);
}

export function remember_adjust(path: string, scope: Scope, adjust: Adjust | null): void {
  if (scope === 'all') {
    if (adjust === null) remove_key(PICTURE);
    else write_json(PICTURE, adjust);
    return;
  }
  write_scoped(path, scope, 'adjust', adjust);
}

export function remember_upscale(path: string, scope: 'file' | 'folder', mode: string | null): void {
  write_scoped(path, scope, 'upscale', mode);
}

export function remembered_upscale(path: string): { file: string | null; folder: string | null; hasFolder: boolean } {
  const f = item_of(path)?.upscale;
  const d = folder_of(path)?.upscale;
  return { file: typeof f === 'string' ? f : null, folder: typeof d === 'string' ? d : null, hasFolder: folder_key(path) !== null };
}
