// Upscaling small video with the GLSL shaders that ship with the program,
// remembered per file or per folder.
import { computed, effect, signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { folder_key } from '../history/ids';
import { remember_upscale, remembered_upscale } from '../history/choices';
import { chrome } from '../page_state/links';
import { invoke } from '../native';
import { join_path } from '../frames/frame';
import { mpv_command, mpv_get_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { unexpected } from '../player/unexpected';

export type UpscaleMode = 'off' | 'video' | 'anime' | 'strong';
export const UPSCALE_MODES: readonly UpscaleMode[] = ['off', 'video', 'anime', 'strong'];

const SHADERS: Record<Exclude<UpscaleMode, 'off'>, { file: string; engage: number }> = {
  video: { file: 'ArtCNN_C4F16_DS.glsl', engage: 1.3 },
  anime: { file: 'Anime4K_Upscale_CNN_x2_M.glsl', engage: 1.2 },
  strong: { file: 'Anime4K_Upscale_GAN_x2_M.glsl', engage: 1.2 },
};

export const UpscaleStore = {
  mode: signal<UpscaleMode>('off'),
  scope: signal<'file' | 'folder'>('file'),
  hasFolder: signal(false),
  userShaders: signal(false),
  preparingSince: signal(0),
  given: signal<string | null>(null),
};

let shaderDir: string | null = null;
let applied: string | null | undefined;

// The modes whose shader file ships here; a mode without one is not offered.
export const shadersPresent = signal<ReadonlySet<UpscaleMode>>(new Set());
export const offered_modes = (): UpscaleMode[] => UPSCALE_MODES.filter((m) => m === 'off' || shadersPresent.value.has(m));

export async function set_shader_folder(dir: string): Promise<void> {
  shaderDir = dir;
  const modes = Object.keys(SHADERS) as Exclude<UpscaleMode, 'off'>[];
  try {
    const found = await invoke('paths_exist', { paths: modes.map((m) => join_path(dir, SHADERS[m].file)) });
    shadersPresent.value = new Set(modes.filter((_, i) => found[i] === true));
  } catch {
    shadersPresent.value = new Set();
  }
  void apply_shader();
}

// The user's mpv.conf sets shaders of its own: the player leaves them alone.
export function note_user_options(names: readonly string[]): void {
  UpscaleStore.userShaders.value = names.some((n) => n.startsWith('glsl-shader'));
}

// "strong" falls back to "video" above 720p.
export function shader_mode(mode: UpscaleMode, w: number, h: number): Exclude<UpscaleMode, 'off'> | null {
  if (mode === 'off') return null;
  if (mode === 'strong' && (Math.max(w, h) > 1280 || Math.min(w, h) > 720)) return 'video';
  return mode;
}

export function upscale_ratio(
  osd: { w: number; h: number; ml: number; mr: number; mt: number; mb: number },
  w: number,
  h: number,
  rotate: number,
): { x: number; y: number } | null {
  const [vw, vh] = rotate === 90 || rotate === 270 ? [h, w] : [w, h];
  const dw = osd.w - Math.max(0, osd.ml) - Math.max(0, osd.mr);
  const dh = osd.h - Math.max(0, osd.mt) - Math.max(0, osd.mb);
  if (!(vw > 0 && vh > 0 && dw > 0 && dh > 0)) return null;
  return { x: dw / vw, y: dh / vh };
}

export const upscaleView = computed(() => {
  const s = PlayerStore;
  const { w, h } = s.decoded.value;
  const shader = shader_mode(UpscaleStore.mode.value, w, h);
  const ratio = upscale_ratio(s.osd.value, w, h, s.voRotate.value);
  const engaged = !!shader && !!ratio && ratio.x > SHADERS[shader].engage && ratio.y > SHADERS[shader].engage;
  return { shader, ratio, engaged, fallback: UpscaleStore.mode.value === 'strong' && shader === 'video' };
});

export function upscale_status(): string {
  const v = upscaleView.value;
  let text: string;
  if (v.engaged && v.ratio) {
    const r = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1, minimumFractionDigits: 1 }).format(
      Math.min(v.ratio.x, v.ratio.y),
    );
    text = t('upscale.engaged', { ratio: r });
  } else {
    text = t(chrome.fullscreen.value ? 'upscale.idle_screen' : 'upscale.idle_window');
  }
  return text;
}

async function apply_shader(): Promise<void> {
  if (UpscaleStore.userShaders.value || !shaderDir) return;
  const s = PlayerStore;
  const mode = shader_mode(UpscaleStore.mode.value, s.decoded.value.w, s.decoded.value.h);
  const file = mode ? join_path(shaderDir, SHADERS[mode].file) : null;
  if (applied === file) return;
  applied = file;
  try {
    await mpv_command('change-list', ['glsl-shaders', 'clr', '']);
    if (file) await mpv_command('change-list', ['glsl-shaders', 'append', file]);
    UpscaleStore.given.value = file;
  } catch (err) {
    applied = undefined;
    console.error('upscaler: mpv refused the shader list:', err);
  }
}

function remember(path: string): void {
  const mode = UpscaleStore.mode.value;
  const value = mode === 'off' ? null : mode;
  if (UpscaleStore.scope.value === 'folder' && UpscaleStore.hasFolder.value) {
    remember_upscale(path, 'file', null);
    remember_upscale(path, 'folder', value);
  } else {
    const folder = remembered_upscale(path).folder;
    remember_upscale(path, 'file', value === null && (folder === null || folder === 'off') ? null : mode);
  }
}

export async function set_upscale_mode(mode: UpscaleMode): Promise<void> {
  const path = PlayerStore.filePath.value;
  if (!PlayerStore.hasFile.value || !path || UpscaleStore.userShaders.value) return;
  UpscaleStore.mode.value = mode;
  await apply_shader();
  remember(path);
}

export function set_upscale_scope(scope: 'file' | 'folder'): void {
  const path = PlayerStore.filePath.value;
  if (!path || (scope === 'folder' && !UpscaleStore.hasFolder.value)) return;
  UpscaleStore.scope.value = scope;
  remember(path);
}

const as_mode = (v: unknown): UpscaleMode | null =>
  typeof v === 'string' && (UPSCALE_MODES as readonly string[]).includes(v) ? (v as UpscaleMode) : null;

export async function restore_upscale(): Promise<void> {
  const path = PlayerStore.filePath.value;
  if (!path) return;
  const r = remembered_upscale(path);
  UpscaleStore.hasFolder.value = folder_key(path) !== null;
  const file = as_mode(r.file);
  const folder = as_mode(r.folder);
  const mode = file ?? folder ?? 'off';
  UpscaleStore.mode.value = offered_modes().includes(mode) ? mode : 'off';
  UpscaleStore.scope.value = file ? 'file' : folder ? 'folder' : 'file';
  await apply_shader();
}

// The fallback of "strong" depends on the video size.
export function recheck_strong(): void {
  if (UpscaleStore.mode.value === 'strong' && PlayerStore.hasFile.value) void apply_shader();
}

// ---- the first run of a shader on this computer ----
// mpv compiles a shader the first time it meets it, and the picture stands
// still meanwhile: the page shows "Preparing upscaling" until the shader has
// run for a second with the picture moving.

const proven = new Set<string>();
// Bumped when a shader is proven, so that `upscalePending` is read again.
const provenTick = signal(0);
export const upscalePending = computed(() => {
  const g = UpscaleStore.given.value;
  return g !== null && !proven.has(g) && provenTick.value >= 0;
});

export const PREPARE = { tickMs: 250, stillMs: 700, slowReadMs: 500, provenMs: 1000 };

export interface PrepareTick {
  now: number;
  timePos: number;
  engaged: boolean;
  // Playing: not paused, not waiting for data, not at the end.
  playing: boolean;
  paused: boolean;
  // How long the read of mpv's `pause` took this tick.
  readMs: number;
}

// One watch over a pending shader: fed a tick every 250 ms, it answers the
// `preparingSince` to show and whether the shader is proven.
export function prepare_watch() {
  const moves: number[] = [];
  let lastPos: number | null = null;
  let lastMove = 0;
  let engagedSince: number | null = null;
  let since = 0;
  return (k: PrepareTick): { since: number; proven: boolean } => {
    if (lastPos === null || k.timePos !== lastPos) {
      if (lastPos !== null) moves.push(k.now);
      lastPos = k.timePos;
      lastMove = k.now;
    }
    while (moves.length && k.now - moves[0]! > 1000) moves.shift();
    const flowing = moves.length >= 3;
    engagedSince = k.engaged ? engagedSince ?? k.now : null;
    if (k.engaged && k.playing) {
      if (k.now - lastMove >= PREPARE.stillMs) since = lastMove;
      else if (flowing) since = 0;
    } else since = 0;
    if (k.readMs > PREPARE.slowReadMs) since = k.now;
    const proven = engagedSince !== null && since === 0 && k.now - engagedSince >= PREPARE.provenMs && (flowing || k.paused);
    return { since, proven };
  };
}

async function timed_pause_read(): Promise<number> {
  const t0 = Date.now();
  await mpv_get_property('pause', 'flag').catch(unexpected('upscale/upscale: mpv_get_property pause'));
  return Date.now() - t0;
}

// Runs while a shader is pending; ending it clears the box.
export function upscale_prepare_start(): () => void {
  let timer: ReturnType<typeof setInterval> | undefined;
  const stop = () => {
    clearInterval(timer);
    timer = undefined;
    UpscaleStore.preparingSince.value = 0;
  };
  const dispose = effect(() => {
    const pending = upscalePending.value;
    const shader = UpscaleStore.given.value;
    stop();
    if (!pending || !shader) return;
    const watch = prepare_watch();
    let reading = false;
    timer = setInterval(() => {
      if (reading) return;
      reading = true;
      const now = Date.now();
      void timed_pause_read().then((readMs) => {
        reading = false;
        if (timer === undefined || UpscaleStore.given.value !== shader) return;
        const s = PlayerStore;
        const r = watch({
          now,
          timePos: s.timePos.value,
          engaged: upscaleView.value.engaged,
          playing: !s.paused.value && !s.stalled.value && !s.eofReached.value,
          paused: s.paused.value,
          readMs,
        });
        UpscaleStore.preparingSince.value = r.since;
        if (r.proven) {
          proven.add(shader);
          stop();
          provenTick.value++;
        }
      });
    }, PREPARE.tickMs);
  });
  return () => {
    dispose();
    stop();
  };
}

export async function cycle_upscale(): Promise<void> {
  if (!PlayerStore.hasFile.value) return;
  if (UpscaleStore.userShaders.value) {
    toast(t('upscale.title'), { sub: t('upscale.user_conf') });
    return;
  }
  const modes = offered_modes();
  const next = modes[(modes.indexOf(UpscaleStore.mode.value) + 1) % modes.length]!;
  await set_upscale_mode(next);
  const label = t(`upscale.${next}`);
  toast(t('upscale.title'), {
    sub: next !== 'off' && !upscaleView.value.engaged ? t('upscale.osd_idle', { mode: label }) : label,
  });
}
