// The right-click menu: file, frame, playback, geometry, picture and window
// commands in submenus.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { invoke } from '../native';
import {
  ADJUSTS,
  adjust_changed,
  adjust_summary,
  answer_adjust_conflict,
  choose_adjust_scope,
  clear_adjust_conflict,
  PictureAdjustStore,
  reset_adjust,
  set_adjust,
  type AdjustName,
  type AdjustScope,
} from '../adjust/adjust';
import { is_local_file } from '../trash/trash';
import { RoomStore } from '../facade/remote';
import { auto_possible, crop_busy, crop_label, CROP_MODES, CropStore } from '../crop/crop';
import { offered_modes, set_upscale_mode, set_upscale_scope, upscale_status, UpscaleStore, upscaleView } from '../upscale/upscale';
import { PlayerStore } from '../player/store';
import { chrome } from '../page_state/links';
import { playback } from '../ops/playback';
import { close_to_start, is_network_url } from '../page_state/routing';
import { toggle_info, UiStore } from '../page_state/ui_store';
import { open_about, open_link_dialog, open_settings, open_subtitle_search } from './dialogs';
import { actionKeys } from '../input/keys';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { loop_label } from './menus';
import { ops, windowState, type WindowFit } from '../ops/ops';
import { clamp_axis, PAD, place_axis } from './place';
import { unexpected } from '../player/unexpected';

const NARROW_PX = 600;
const CLOSE_MS = 220;

export const SPEEDS = [0.5, 1, 1.25, 1.5, 2];

type Sub = 'file' | 'frame' | 'playback' | 'geometry' | 'picture' | 'window';

function close(): void {
  UiStore.ctxAt.value = null;
  chrome.tuning.value = false;
  clear_adjust_conflict();
}

function Item({
  label,
  action,
  disabled,
  mark,
  stay,
  tip,
  run,
}: {
  label: string;
  tip?: string;
  action?: string;
  disabled?: boolean;
  mark?: boolean;
  stay?: boolean;
  run: () => void;
}) {
  const key = action ? actionKeys.first(action) : null;
  return (
    <div
      class={`ctx-item${disabled ? ' disabled' : ''}${mark ? ' marked' : ''}`}
      role="menuitem"
      aria-disabled={disabled ? 'true' : undefined}
      data-tip={tip}
      onClick={(e) => {
        e.stopPropagation();
        if (disabled) return;
        if (!stay) close();
        run();
      }}
    >
      <span class="ctx-label">{label}</span>
      {key ? <span class="ctx-key">{key}</span> : null}
    </div>
  );
}

function Head({ name, label, disabled, open, setOpen, children }: {
  name: Sub;
  label: string;
  disabled?: boolean;
  open: Sub | null;
  setOpen: (s: Sub | null, now?: boolean) => void;
  children: ComponentChildren;
}) {
  const head = useRef<HTMLDivElement>(null);
  const sub = useRef<HTMLDivElement>(null);
  const narrow = window.innerWidth < NARROW_PX;
  const [pos, setPos] = useState<{ left: number; top: number; maxH: number } | null>(null);
  const isOpen = open === name && !disabled;
  // The pointer on its way to click the head opens it first; that click
  // must not close it again. The events' own times are compared: a page busy
  // between handling the two must not make them look apart.
  const hoverOpened = useRef(-Infinity);
  useLayoutEffect(() => {
    if (!isOpen || !head.current || !sub.current) return;
    const h = head.current.getBoundingClientRect();
    const w = sub.current.offsetWidth;
    const W = window.innerWidth;
    const H = window.innerHeight;
    const maxH = H - 16;
    const height = Math.min(sub.current.scrollHeight, maxH);
    let left: number;
    if (narrow) left = clamp_axis(h.left, w, W);
    else left = h.right + 4 + w <= W - PAD ? h.right + 4 : Math.max(PAD, h.left - 4 - w);
    const top = clamp_axis(narrow ? h.top : h.top - 6, height, H);
    setPos({ left, top, maxH });
  }, [isOpen]);
  return (
    <div
      class={`ctx-item ctx-head${disabled ? ' disabled' : ''}${isOpen ? ' open' : ''}`}
      ref={head}
      onMouseEnter={(e) => {
        if (narrow || disabled) return;
        if (open !== name) hoverOpened.current = e.timeStamp;
        setOpen(name, true);
      }}
      onMouseLeave={() => !narrow && setOpen(null)}
      onClick={(e) => {
        e.stopPropagation();
        if (disabled) return;
        const justOpened = e.timeStamp - hoverOpened.current < 400;
        setOpen(isOpen && !justOpened ? null : name, true);
      }}
    >
      <span class="ctx-label">{label}</span>
      <span class="ctx-arrow">›</span>
      {isOpen ? (
        <div
          class="ctx-sub"
          ref={sub}
          data-ctx-menu
          style={pos ? `left:${pos.left}px;top:${pos.top}px;max-height:${pos.maxH}px` : 'visibility:hidden'}
          onMouseEnter={() => setOpen(name, true)}
          onClick={(e) => e.stopPropagation()}
        >
          {children}
        </div>
      ) : null}
    </div>
  );
}

function Sep({ title }: { title?: string }) {
  return title ? <div class="ctx-title">{title}</div> : <div class="ctx-sep" />;
}

function Slider({ name }: { name: AdjustName }) {
  const v = PictureAdjustStore.values.value[name];
  return (
    <label class={`ctx-slider${v !== 0 ? ' marked' : ''}`} data-tip={t('adj.slider_tip')} onClick={(e) => e.stopPropagation()}>
      <span class="ctx-label">{t(`adj.${name}`)}</span>
      <input
        type="range"
        min={-100}
        max={100}
        step={1}
        value={v}
        aria-label={t(`adj.${name}`)}
        onPointerDown={() => (chrome.tuning.value = true)}
        onPointerUp={() => (chrome.tuning.value = false)}
        onInput={(e) => set_adjust(name, Number((e.target as HTMLInputElement).value))}
        onDblClick={() => set_adjust(name, 0)}
      />
      <span class="ctx-value">{v > 0 ? `+${v}` : String(v)}</span>
    </label>
  );
}

// Whether this desktop has settings for default applications (asked once).
export const defaultApps = signal<boolean | null>(null);
function ask_default_apps(): void {
  if (defaultApps.value !== null) return;
  defaultApps.value = false;
  void invoke('default_apps_available')
    .then((v) => (defaultApps.value = v === true))
    .catch(unexpected('menus/ContextMenu: .then'));
}

function UpscaleRows({ path }: { path: string | null }) {
  const u = UpscaleStore;
  if (u.userShaders.value) return <div class="ctx-note">{t('upscale.user_conf')}</div>;
  const view = upscaleView.value;
  return (
    <>
      {offered_modes().map((m) => (
        <Item key={m} label={t(`upscale.${m}`)} tip={t(`upscale.${m}_tip`)} mark={u.mode.value === m} stay run={() => void set_upscale_mode(m)} />
      ))}
      {u.mode.value !== 'off' ? (
        <>
          <div class="ctx-note">{upscale_status()}</div>
          {view.fallback ? <div class="ctx-note">{t('upscale.strong_fallback')}</div> : null}
          <Item label={t('adj.scope_file')} tip={t('adj.scope_file_tip')} mark={u.scope.value === 'file'} stay run={() => set_upscale_scope('file')} />
          <Item
            label={t('adj.scope_folder')}
            tip={u.hasFolder.value && path ? t('adj.scope_folder_tip') : t('adj.scope_folder_none')}
            disabled={!u.hasFolder.value}
            mark={u.scope.value === 'folder'}
            stay
            run={() => set_upscale_scope('folder')}
          />
        </>
      ) : null}
    </>
  );
}

function AdjustRows() {
  const a = PictureAdjustStore;
  const conflict = a.conflict.value;
  const scopes: [AdjustScope, string, string][] = [
    ['file', 'adj.scope_file', 'adj.scope_file_tip'],
    ['folder', 'adj.scope_folder', a.hasFolder.value ? 'adj.scope_folder_tip' : 'adj.scope_folder_none'],
    ['all', 'adj.scope_all', 'adj.scope_all_tip'],
  ];
  return (
    <>
      {ADJUSTS.map((k) => (
        <Slider key={k} name={k} />
      ))}
      <Sep title={t('adj.apply_to')} />
      {scopes.map(([scope, label, tip]) => (
        <Item
          key={scope}
          label={t(label)}
          tip={t(tip)}
          disabled={scope === 'folder' && !a.hasFolder.value}
          mark={a.scope.value === scope}
          stay
          run={() => choose_adjust_scope(scope)}
        />
      ))}
      {conflict ? (
        <div class="ctx-question" role="alertdialog">
          <div class="ctx-note">{t(`adj.conflict_${conflict.scope}`, { values: adjust_summary(conflict.theirs) })}</div>
          <Item label={t('adj.keep_mine')} stay run={() => answer_adjust_conflict('mine')} />
          <Item label={t('adj.keep_theirs')} stay run={() => answer_adjust_conflict('theirs')} />
        </div>
      ) : null}
      <Item label={t('adj.reset')} action="adjust_reset" disabled={!adjust_changed()} stay run={() => void reset_adjust()} />
    </>
  );
}

export function ContextMenu() {
  const at = UiStore.ctxAt.value;
  const menu = useRef<HTMLDivElement>(null);
  const [open, setOpenState] = useState<Sub | null>((at?.sub as Sub | undefined) ?? null);
  const [place, setPlace] = useState<{ left: number; top: number; maxH: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  const setOpen = (s: Sub | null, now = false) => {
    clearTimeout(timer.current);
    if (s === null && !now) timer.current = setTimeout(() => setOpenState(null), CLOSE_MS);
    else setOpenState(s);
    if (s !== 'picture') {
      chrome.tuning.value = false;
      clear_adjust_conflict();
    }
  };
  useLayoutEffect(() => {
    setOpenState((at?.sub as Sub | undefined) ?? null);
  }, [at?.x, at?.y, at?.sub]);
  useLayoutEffect(() => {
    if (!at || !menu.current) return;
    const H = window.innerHeight;
    const W = window.innerWidth;
    const size = menu.current.scrollHeight;
    const top = place_axis(at.y, at.y, size, H, 0, false);
    const room = top >= at.y ? H - PAD - top : at.y - PAD;
    const left = clamp_axis(at.x, menu.current.offsetWidth, W);
    setPlace({ left, top: Math.max(PAD, top), maxH: Math.max(room, 40) });
  }, [at?.x, at?.y]);
  if (!at) return null;
  ask_default_apps();
  const s = PlayerStore;
  const file = s.hasFile.value;
  const path = s.filePath.value;
  const linkish = !path || is_network_url(path) || parse_torrent_stream_url(path) !== null;
  const subsOn = s.subTracks.value.some((t) => t.selected);
  const speed = s.speed.value;
  const abLabel = t(s.loopA.value === null ? 'ctx.ab_set_a' : s.loopB.value === null ? 'ctx.ab_set_b' : 'ctx.ab_clear');
  const aspect = s.aspectOverride.value;
  const narrow = window.innerWidth < NARROW_PX;
  const cropMode = CropStore.mode.value;
  const cropped = !!s.videoCrop.value;
  const autoOk = auto_possible(path);
  return (
    <div
      class={`ctx-menu${narrow && open ? ' masked' : ''}`}
      data-ctx-menu
      ref={menu}
      style={place ? `left:${place.left}px;top:${place.top}px;max-height:${place.maxH}px` : 'visibility:hidden'}
      onClick={(e) => e.stopPropagation()}
      onDblClick={(e) => e.stopPropagation()}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
      onWheel={() => close()}
    >
      <Head name="file" label={t('ctx.file')} open={open} setOpen={setOpen}>
        <Item label={t('ctx.open')} action="open_file" run={() => ops.openFileDialog()} />
        <Item label={t('ctx.open_link')} action="open_link" run={() => open_link_dialog()} />
        <Item label={t('ctx.reveal_win')} disabled={linkish} run={() => path && ops.reveal(path)} />
        <Item label={t('ctx.info')} action="info" disabled={!file} run={() => toggle_info()} />
        <Item label={t('ctx.trash')} action="trash_file" disabled={!file || !path || !is_local_file(path)} run={() => ops.trashFile()} />
        <Item label={t('ctx.back_to_start')} disabled={!file} run={() => void close_to_start()} />
      </Head>
      <Head name="frame" label={t('ctx.frame')} disabled={!file} open={open} setOpen={setOpen}>
        <Item label={t('ctx.shot')} action="screenshot" run={() => ops.screenshot(false)} />
        {subsOn ? <Item label={t('ctx.shot_subs')} action="screenshot_subs" run={() => ops.screenshot(true)} /> : null}
        <Item label={t('ctx.shot_copy')} action="copy_frame" run={() => ops.copyFrame()} />
      </Head>
      <Head name="playback" label={t('ctx.playback')} disabled={!file} open={open} setOpen={setOpen}>
        {s.hasChapters.value ? (
          <>
            <Item label={t('ctx.chapter_prev')} action="chapter_prev" run={() => playback.stepChapter(-1)} />
            <Item label={t('ctx.chapter_next')} action="chapter_next" run={() => playback.stepChapter(1)} />
          </>
        ) : null}
        <Item label={loop_label(s.loopMode.value)} action="loop" mark={s.loopMode.value !== 'off'} run={() => playback.cycleLoop()} />
        <Item label={abLabel} action="ab_loop" mark={s.loopA.value !== null} stay run={() => ops.abLoopStep()} />
        <Item
          label={t('ctx.leveling')}
          action="normalize"
          mark={s.normalize.value}
          disabled={!ops.levelingPossible()}
          run={() => ops.toggleLeveling()}
        />
        <Sep title={t('ctx.speed')} />
        {SPEEDS.map((v) => (
          <Item key={v} label={`${v}×`} mark={Math.abs(v - speed) <= 0.01} run={() => playback.setSpeed(v)} />
        ))}
      </Head>
      <Head name="geometry" label={t('ctx.geometry')} disabled={!file} open={open} setOpen={setOpen}>
        <Sep title={t('ctx.rotate')} />
        {[0, 90, 180, 270].map((d) => (
          <Item key={d} label={`${d}°`} mark={s.videoRotate.value === d} run={() => ops.setVideoTransform('video-rotate', String(d))} />
        ))}
        <Sep title={t('ctx.aspect')} />
        <Item label={t('ctx.aspect_auto')} mark={aspect < 0} run={() => ops.setVideoTransform('video-aspect-override', '-2')} />
        {([['16:9', 16 / 9], ['4:3', 4 / 3], ['2.35:1', 2.35]] as const).map(([l, r]) => (
          <Item key={l} label={l} mark={Math.abs(aspect - r) <= 0.01} run={() => ops.setVideoTransform('video-aspect-override', l)} />
        ))}
        <Sep title={t('ctx.crop')} />
        {CropStore.playlist.value ? <div class="ctx-note">{t('crop.playlist_note')}</div> : null}
        {CROP_MODES.map((c) => (
          <Item
            key={c}
            label={crop_label(c)}
            tip={c === 'auto' ? t(autoOk ? 'crop.auto_tip' : 'crop.auto_local') : undefined}
            disabled={c === 'auto' && (!autoOk || crop_busy())}
            mark={c === 'auto' ? cropMode === 'auto' : c === 'none' ? cropMode === 'none' || !cropped : cropMode === c && cropped}
            run={() => ops.setCrop(c)}
          />
        ))}
        <Sep />
        <Item
          label={t('ctx.panscan')}
          mark={s.panscan.value > 0}
          run={() => ops.setVideoTransform('panscan', s.panscan.value > 0 ? '0' : '1')}
        />
      </Head>
      <Head name="picture" label={t('ctx.picture')} disabled={!file} open={open} setOpen={setOpen}>
        {offered_modes().length > 1 || UpscaleStore.userShaders.value ? (
          <>
            <Sep title={t('upscale.title')} />
            <UpscaleRows path={path} />
          </>
        ) : null}
        <Sep title={t('ctx.color')} />
        <AdjustRows />
      </Head>
      <Item label={t('ctx.fullscreen')} action="fullscreen" run={() => playback.toggleFullscreen()} />
      <Item label={t('ctx.mini')} action="mini" mark={windowState.mini.value} disabled={!file} run={() => ops.toggleMini()} />
      <Head name="window" label={t('ctx.window')} open={open} setOpen={setOpen}>
        <Item label={t('ctx.win_remember')} mark={windowState.remember.value} stay run={() => ops.toggleWindowPref('remember')} />
        <Item label={t('ctx.win_ontop')} mark={windowState.ontop.value} stay run={() => ops.toggleWindowPref('ontop')} />
        <Item label={t('ctx.win_snap')} mark={windowState.snap.value} stay run={() => ops.toggleWindowPref('snap')} />
        <Sep title={t('ctx.win_fit')} />
        {([['ctx.win_fit_free', 'off'], ['ctx.win_fit_shape', 'aspect'], ['ctx.win_fit_size', 'size']] as [string, WindowFit][]).map(([l, m]) => (
          <Item key={m} label={t(l)} mark={windowState.fit.value === m} run={() => ops.setWindowFit(m)} />
        ))}
        <Sep title={t('ctx.win_size')} />
        {[50, 100, 200].map((p) => (
          <Item key={p} label={`${p}%`} disabled={!file || !(s.videoW.value > 0)} run={() => ops.sizeFromVideo(p / 100)} />
        ))}
      </Head>
      <Item label={t('subs.find')} disabled={!file} run={() => open_subtitle_search()} />
      <Item label={t('ctx.room')} mark={RoomStore.on.value} run={() => ops.openRoom()} />
      <Item label={t('ctx.settings')} run={() => open_settings()} />
      <Item label={t('ctx.about')} run={() => open_about()} />
      {defaultApps.value ? <Item label={t('ctx.default_apps')} run={() => ops.openDefaultApps()} /> : null}
    </div>
  );
}
