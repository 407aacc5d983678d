// Brightness and colour of the playing file: five values applied to mpv,
// kept for the file, its folder or all files.
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { remember_adjust, remembered_adjust, type Adjust } from '../history/choices';
import { mpv_command } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { unexpected } from '../player/unexpected';

export const ADJUSTS = ['brightness', 'contrast', 'saturation', 'gamma', 'hue'] as const;
export type AdjustName = (typeof ADJUSTS)[number];
export type AdjustScope = 'file' | 'folder' | 'all';

const zero = (): Adjust => ({ brightness: 0, contrast: 0, saturation: 0, gamma: 0, hue: 0 });
const same = (a: Adjust, b: Adjust) => ADJUSTS.every((k) => a[k] === b[k]);
const is_zero = (a: Adjust) => same(a, zero());

export const PictureAdjustStore = {
  values: signal<Adjust>(zero()),
  scope: signal<AdjustScope>('all'),
  hasFolder: signal(false),
  conflict: signal<{ scope: AdjustScope; theirs: Adjust } | null>(null),
};

export const adjust_changed = () => !is_zero(PictureAdjustStore.values.value);

const clamp = (v: number) => Math.max(-100, Math.min(100, Math.round(v)));
const signed = (v: number) => (v > 0 ? `+${v}` : String(v));

// "Brightness +10, Contrast −5", or "no correction".
export function adjust_summary(a: Adjust): string {
  const parts = ADJUSTS.filter((k) => a[k] !== 0).map((k) => `${t(`adj.${k}`)} ${signed(a[k])}`);
  return parts.length ? parts.join(', ') : t('adj.conflict_none');
}

async function push(values: Adjust): Promise<void> {
  for (const k of ADJUSTS) await mpv_command('set', [k, String(values[k])]).catch(unexpected('adjust/adjust: mpv_command set'));
}

function store(values: Adjust): void {
  const path = PlayerStore.filePath.value;
  if (!path) return;
  remember_adjust(path, PictureAdjustStore.scope.value, is_zero(values) && PictureAdjustStore.scope.value !== 'all' ? null : values);
}

export function set_adjust(name: AdjustName, value: number): void {
  const next = { ...PictureAdjustStore.values.value, [name]: clamp(value) };
  PictureAdjustStore.values.value = next;
  void mpv_command('set', [name, String(next[name])]).catch(unexpected('adjust/adjust: mpv_command set'));
  store(next);
}

export function step_adjust(name: AdjustName, step: number): void {
  if (!PlayerStore.hasFile.value) return;
  set_adjust(name, PictureAdjustStore.values.value[name] + step);
  const v = PictureAdjustStore.values.value[name];
  toast(`${t(`adj.${name}`)}: ${signed(v)}`, { progress: (v + 100) / 200 });
}

function stored_in(scope: AdjustScope): Adjust | null {
  const path = PlayerStore.filePath.value;
  if (!path) return null;
  return remembered_adjust(path)[scope];
}

export function choose_adjust_scope(scope: AdjustScope): void {
  const path = PlayerStore.filePath.value;
  if (!path || (scope === 'folder' && !PictureAdjustStore.hasFolder.value)) return;
  const theirs = stored_in(scope);
  const mine = PictureAdjustStore.values.value;
  if (theirs && !same(theirs, mine)) {
    PictureAdjustStore.conflict.value = { scope, theirs };
    return;
  }
  move_to(scope, mine);
}

function move_to(scope: AdjustScope, values: Adjust): void {
  const path = PlayerStore.filePath.value;
  if (!path) return;
  // The file's own values would shadow a wider choice.
  if (scope !== 'file') remember_adjust(path, 'file', null);
  PictureAdjustStore.scope.value = scope;
  store(values);
}

export function answer_adjust_conflict(keep: 'mine' | 'theirs'): void {
  const c = PictureAdjustStore.conflict.value;
  PictureAdjustStore.conflict.value = null;
  if (!c) return;
  const values = keep === 'mine' ? PictureAdjustStore.values.value : c.theirs;
  PictureAdjustStore.values.value = values;
  void push(values);
  move_to(c.scope, values);
}

export function clear_adjust_conflict(): void {
  PictureAdjustStore.conflict.value = null;
}

export async function reset_adjust(): Promise<void> {
  if (!adjust_changed()) return;
  PictureAdjustStore.values.value = zero();
  await push(zero());
  store(zero());
  toast(t('adj.reset_done'));
}

export async function restore_picture(): Promise<void> {
  const path = PlayerStore.filePath.value;
  PictureAdjustStore.conflict.value = null;
  if (!path) return;
  const r = remembered_adjust(path);
  PictureAdjustStore.hasFolder.value = r.hasFolder;
  const [scope, values]: [AdjustScope, Adjust] = r.file
    ? ['file', r.file]
    : r.folder && r.hasFolder
      ? ['folder', r.folder]
      : ['all', r.all ?? zero()];
  PictureAdjustStore.scope.value = scope;
  PictureAdjustStore.values.value = values;
  await push(values);
}
