// Track choices kept per file and per folder, in the history's stores and
// under its privacy rules. A choice is stored as its signature object (or
// "no"), which the history's text-valued choice helpers do not carry.
import { folder_key, media_id } from '../history/ids';
import { is_private } from '../history/prefs';
import { is_obj, read_object, write_capped, type Obj } from '../player/storage';
import { as_choice, type TrackChoice } from './match';

export type ChoiceField = 'audio' | 'sub' | 'sub2';

export interface TrackMemory {
  remember(path: string, field: ChoiceField, value: TrackChoice): void;
  // The file's choice, else its folder's.
  lookup(path: string, field: ChoiceField): TrackChoice | null;
  // Track ids an older version stored for the file itself.
  legacy(path: string): { aid: string | null; sid: string | null };
}

const FILES = 'halvane.tracks';
const FOLDERS = 'halvane.tracks.folder';

function put(key: string, id: string, field: ChoiceField, value: TrackChoice, cap: number): void {
  const store = read_object(key);
  const e: Obj = is_obj(store[id]) ? (store[id] as Obj) : {};
  e[field] = value;
  e.ts = Date.now();
  store[id] = e;
  write_capped(key, store, cap);
}

function entry(key: string, id: string | null): Obj | null {
  if (id === null) return null;
  const e = read_object(key)[id];
  return is_obj(e) ? e : null;
}

const legacy_text = (v: unknown): string | null =>
  typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : null;

export const localTrackMemory: TrackMemory = {
  remember(path, field, value) {
    if (is_private(path)) return;
    put(FILES, media_id(path), field, value, 300);
    const folder = folder_key(path);
    if (folder !== null) put(FOLDERS, folder, field, value, 200);
  },
  lookup(path, field) {
    if (is_private(path)) return null;
    const own = as_choice(entry(FILES, media_id(path))?.[field]);
    return own ?? as_choice(entry(FOLDERS, folder_key(path))?.[field]);
  },
  legacy(path) {
    if (is_private(path)) return { aid: null, sid: null };
    const e = entry(FILES, media_id(path));
    return { aid: legacy_text(e?.aid), sid: legacy_text(e?.sid) };
  },
};
