// Cropping black bars away: by a fixed ratio, or by detecting the bars in
// frames from across the file (natively, `crop_detect`). The mode is kept
// per file and per folder.
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { invoke } from '../native';
import { folder_key } from '../history/ids';
import { remember_crop, remember_folder_crop_mode, remembered_crop, remembered_folder_crop_mode } from '../history/choices';
import { set_video_transform } from '../playback/controls';
import { read_number } from '../player/mpv_read';
import { is_link } from '../player/format';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { bufferedBands } from '../seekbar/deps';
import { PlayerStore } from '../player/store';
import { toast, toastState } from '../player/toast';
import { unexpected } from '../player/unexpected';

export type CropMode = 'none' | 'auto' | '2.39' | '1.85' | '4:3';
export const CROP_MODES: readonly CropMode[] = ['none', 'auto', '2.39', '1.85', '4:3'];
const RATIOS: Record<string, number> = { '2.39': 2.39, '1.85': 1.85, '4:3': 4 / 3 };

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface Frame {
  w: number;
  h: number;
  par: number;
}

export const CropStore = {
  mode: signal<CropMode>('none'),
  full: signal<{ w: number; h: number } | null>(null),
  inflight: signal(0),
  playlist: signal(false),
};

export const crop_busy = () => CropStore.inflight.value > 0;
export const crop_label = (m: CropMode) => (m === 'none' || m === 'auto' ? t(`crop.${m}`) : m);
export const rect_text = (r: Rect) => `${r.w}x${r.h}+${r.x}+${r.y}`;

const even = (v: number) => Math.max(2, Math.round(v / 2) * 2);

// The rectangle that gives the picture the ratio R, or null when it has it.
export function ratio_rect(frame: Frame, ratio: number, aspect: number, rotate: number): Rect | null {
  const { w, h } = frame;
  const r = aspect > 0 ? aspect : (w * frame.par) / h;
  const l = (r * h) / w;
  const u = rotate === 90 || rotate === 270 ? 1 / ratio : ratio;
  if (Math.abs(r - u) / u < 0.01) return null;
  if (u > r) {
    const height = Math.min(h, even((w * l) / u));
    return { x: 0, y: even((h - height) / 2), w, h: height };
  }
  const width = Math.min(w, even((h * u) / l));
  return { x: even((w - width) / 2), y: 0, w: width, h };
}

// The CSS position that shows the cropped part of a whole-frame preview.
export function crop_object_position(rect: Rect | null, full: { w: number; h: number } | null): string {
  if (!rect || !full) return '50% 50%';
  const axis = (p: number, whole: number, part: number) => (whole - part > 0 ? ((p / (whole - part)) * 100).toFixed(2) : '50');
  return `${axis(rect.x, full.w, rect.w)}% ${axis(rect.y, full.h, rect.h)}%`;
}

export function parse_rect(text: unknown): Rect | null {
  const m = typeof text === 'string' ? /^(\d+)x(\d+)\+(\d+)\+(\d+)$/.exec(text) : null;
  return m ? { w: Number(m[1]), h: Number(m[2]), x: Number(m[3]), y: Number(m[4]) } : null;
}

let request = 0;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function video_frame(req: number): Promise<Frame | null> {
  for (let i = 0; i < 50; i++) {
    if (req !== request) return null;
    const w = await read_number('video-params/w', 'int64');
    const h = await read_number('video-params/h', 'int64');
    if (w && h && w > 0 && h > 0) {
      const par = (await read_number('video-params/par')) ?? 1;
      return { w, h, par: par > 0 ? par : 1 };
    }
    await sleep(100);
  }
  return null;
}

// Where a torrent still downloading can be read: of 200 points spread over
// the file, those inside a downloaded band, at most 8 of them evenly taken;
// "early" with fewer than 3.
export function sample_positions(bands: readonly [number, number][], duration: number): number[] | 'early' {
  if (!(duration > 0)) return 'early';
  const inside: number[] = [];
  for (let i = 0; i < 200; i++) {
    const f = 0.02 + (0.96 * i) / 199;
    if (bands.some(([a, b]) => f >= a + 0.004 && f <= b - 0.004)) inside.push(f);
  }
  if (inside.length < 3) return 'early';
  const m = Math.min(8, inside.length);
  return Array.from({ length: m }, (_, k) => inside[Math.round((k * (inside.length - 1)) / (m - 1))]! * duration);
}

interface Source {
  path: string;
  positions: number[] | null;
}

// What detection reads: the file itself, a finished torrent's file, or the
// downloaded parts of one still downloading ("early" while too little is there).
async function detection_source(path: string): Promise<Source | 'early' | null> {
  const torrent = parse_torrent_stream_url(path);
  if (torrent) {
    const local = await invoke('torrent_local_path', torrent).catch(unexpected('crop/crop: invoke torrent_local_path', null));
    if (!local?.path) return 'early';
    if (local.complete) return { path: local.path, positions: null };
    const positions = sample_positions(bufferedBands.value, PlayerStore.duration.value);
    return positions === 'early' ? 'early' : { path: local.path, positions };
  }
  return is_link(path) ? null : { path, positions: null };
}

export const auto_possible = (path: string | null) => !!path && (!is_link(path) || parse_torrent_stream_url(path) !== null);

type Detected = { rect: Rect | null; frame: Frame } | 'early' | 'failed' | null;

async function detect(path: string, mode: CropMode, req: number): Promise<Detected> {
  const frame = await video_frame(req);
  if (!frame) return null;
  if (mode !== 'auto') {
    const s = PlayerStore;
    return { rect: ratio_rect(frame, RATIOS[mode]!, s.aspectOverride.value, s.videoRotate.value), frame };
  }
  if (!auto_possible(path)) return 'failed';
  CropStore.inflight.value++;
  try {
    const source = await detection_source(path);
    if (source === null || source === 'early') return source ?? 'failed';
    const found = await invoke('crop_detect', { path: source.path, positions: source.positions });
    if (req !== request) return null;
    return { rect: found && found.w > 0 && found.h > 0 ? found : null, frame };
  } catch (err) {
    console.error('[crop] detection failed:', err);
    return req === request ? 'failed' : null;
  } finally {
    CropStore.inflight.value--;
  }
}

async function apply(path: string, mode: CropMode, rect: Rect | null, frame: Frame | null): Promise<void> {
  await set_video_transform('video-crop', rect ? rect_text(rect) : '');
  CropStore.mode.value = mode;
  CropStore.full.value = rect && frame ? { w: frame.w, h: frame.h } : null;
  remember_crop(path, mode === 'none' ? null : { mode, rect: rect ? rect_text(rect) : null, fw: frame?.w ?? 0, fh: frame?.h ?? 0 });
}

export async function choose_crop(mode: CropMode): Promise<void> {
  const path = PlayerStore.filePath.value;
  if (!PlayerStore.hasFile.value || !path) return;
  const req = ++request;
  if (folder_key(path) !== null) remember_folder_crop_mode(path, mode === 'none' ? null : mode);
  if (mode === 'none') {
    await apply(path, 'none', null, null);
    toast(t('osd.crop'), { sub: t('crop.none') });
    return;
  }
  let detecting = 0;
  if (mode === 'auto') detecting = toast(t('osd.crop_detecting'), { sticky: true });
  const got = await detect(path, mode, req);
  if (got === null || req !== request) {
    if (detecting && toastState.value.seq === detecting) toast(t('osd.crop'), { sub: t('crop.canceled') });
    return;
  }
  if (got === 'early' || got === 'failed') {
    await set_video_transform('video-crop', '');
    CropStore.mode.value = mode;
    CropStore.full.value = null;
    toast(t('osd.crop'), { sub: t(got === 'early' ? 'crop.too_early' : 'crop.failed') });
    return;
  }
  await apply(path, mode, got.rect, got.frame);
  toast(t('osd.crop'), {
    sub: got.rect ? crop_label(mode) : t(mode === 'auto' ? 'crop.no_bars' : 'crop.already'),
  });
}

const is_mode = (m: unknown): m is CropMode => typeof m === 'string' && (CROP_MODES as readonly string[]).includes(m);

export async function restore_crop(): Promise<void> {
  const path = PlayerStore.filePath.value;
  const req = ++request;
  CropStore.mode.value = 'none';
  CropStore.full.value = null;
  if (!path) return;
  CropStore.playlist.value = folder_key(path) !== null;
  const folderMode = remembered_folder_crop_mode(path);
  const saved = remembered_crop(path);
  const mode: CropMode = is_mode(folderMode) ? folderMode : is_mode(saved?.mode) ? saved!.mode as CropMode : 'none';
  if (mode === 'none') return;
  const rect = saved?.mode === mode ? parse_rect(saved.rect) : null;
  if (rect && saved) {
    await set_video_transform('video-crop', rect_text(rect));
    CropStore.mode.value = mode;
    CropStore.full.value = saved.fw > 0 && saved.fh > 0 ? { w: saved.fw, h: saved.fh } : null;
    return;
  }
  for (let attempt = 0; attempt < 4; attempt++) {
    if (mode === 'auto') await sleep(attempt === 0 ? 1500 : 30000);
    if (req !== request) return;
    const got = await detect(path, mode, req);
    if (got === null || got === 'failed' || req !== request) return;
    if (got === 'early') continue;
    await apply(path, mode, got.rect, got.frame);
    if (got.rect) toast(t('osd.crop'), { sub: crop_label(mode) });
    return;
  }
}
