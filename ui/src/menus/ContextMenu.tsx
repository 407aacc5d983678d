// The right-click menu: file, frame, playback, geometry, picture and window
// commands in submenus.
import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { mpv_command } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { chrome } from '../page_state/links';
import { playback } from '../page_state/playback';
import { close_to_start, is_network_url } from '../page_state/routing';
import { open_settings_at, toggle_info, UiStore } from '../page_state/ui_store';
import { actionKeys } from '../controls/keys';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { loop_label } from './menus';
import { ops, windowState, type WindowFit } from './ops';
import { clamp_axis, PAD, place_axis } from './place';
import { open_subtitle_search } from './dialogs';
import { t } from '../i18n/locale';

const NARROW_PX = 600;
const CLOSE_MS = 220;

export const SPEEDS = [0.5, 1, 1.25, 1.5, 2];
const ADJUSTS = ['brightness', 'contrast', 'saturation', 'gamma', 'hue'] as const;
export const adjustValues = Object.fromEntries(ADJUSTS.map((k) => [k, 0])) as Record<(typeof ADJUSTS)[number], number>;

type Sub = 'file' | 'frame' | 'playback' | 'geometry' | 'picture' | 'window';

function close(): void {
  UiStore.ctxAt.value = null;
  chrome.tuning.value = false;
}

function Item({
  label,
  action,
  disabled,
  mark,
  stay,
  run,
}: {
  label: string;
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
  // must not close it again.
  const hoverOpened = useRef(0);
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
      onMouseEnter={() => {
        if (narrow || disabled) return;
        if (open !== name) hoverOpened.current = Date.now();
        setOpen(name, true);
      }}
      onMouseLeave={() => !narrow && setOpen(null)}
      onClick={(e) => {
        e.stopPropagation();
        if (disabled) return;
        const justOpened = Date.now() - hoverOpened.current < 400;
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

function Slider({ name, label }: { name: (typeof ADJUSTS)[number]; label: string }) {
  const [v, setV] = useState(adjustValues[name]);
  const set = (n: number) => {
    adjustValues[name] = n;
    setV(n);
    void mpv_command('set', [name, String(n)]).catch(() => undefined);
  };
  return (
    <label class={`ctx-slider${v !== 0 ? ' marked' : ''}`} data-tip="Double-click to reset" onClick={(e) => e.stopPropagation()}>
      <span class="ctx-label">{label}</span>
      <input
        type="range"
        min={-100}
        max={100}
        step={1}
        value={v}
        onPointerDown={() => (chrome.tuning.value = true)}
        onPointerUp={() => (chrome.tuning.value = false)}
        onInput={(e) => set(Number((e.target as HTMLInputElement).value))}
        onDblClick={() => set(0)}
      />
      <span class="ctx-value">{v > 0 ? `+${v}` : String(v)}</span>
    </label>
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
    if (s !== 'picture') chrome.tuning.value = false;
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
  const s = PlayerStore;
  const file = s.hasFile.value;
  const path = s.filePath.value;
  const linkish = !path || is_network_url(path) || parse_torrent_stream_url(path) !== null;
  const subsOn = s.subTracks.value.some((t) => t.selected);
  const speed = s.speed.value;
  const abLabel = s.loopA.value === null ? 'Mark the start of a segment' : s.loopB.value === null ? 'Mark the end of a segment' : 'Clear the segment loop';
  const aspect = s.aspectOverride.value;
  const narrow = window.innerWidth < NARROW_PX;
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
      <Head name="file" label="File" open={open} setOpen={setOpen}>
        <Item label="Open files…" action="open_file" run={() => ops.openFileDialog()} />
        <Item label="Open a link…" action="open_link" run={() => ops.openLinkDialog()} />
        <Item label="Show in Explorer" disabled={linkish} run={() => path && ops.reveal(path)} />
        <Item label="Media information" action="info" disabled={!file} run={() => toggle_info()} />
        <Item label="Back to the start screen" disabled={!file} run={() => void close_to_start()} />
      </Head>
      <Head name="frame" label="Frame" disabled={!file} open={open} setOpen={setOpen}>
        <Item label="Save frame" action="screenshot" run={() => ops.screenshot(false)} />
        {subsOn ? <Item label="Save frame with subtitles" action="screenshot_subs" run={() => ops.screenshot(true)} /> : null}
        <Item label="Copy frame" action="copy_frame" run={() => ops.copyFrame()} />
      </Head>
      <Head name="playback" label="Playback" disabled={!file} open={open} setOpen={setOpen}>
        {s.hasChapters.value ? (
          <>
            <Item label="Previous chapter" action="chapter_prev" run={() => playback.stepChapter(-1)} />
            <Item label="Next chapter" action="chapter_next" run={() => playback.stepChapter(1)} />
          </>
        ) : null}
        <Item label={loop_label(s.loopMode.value)} action="loop" mark={s.loopMode.value !== 'off'} run={() => playback.cycleLoop()} />
        <Item label={abLabel} action="ab_loop" mark={s.loopA.value !== null} stay run={() => ops.abLoopStep()} />
        <Item
          label="Volume leveling"
          action="normalize"
          mark={s.normalize.value}
          disabled={!ops.levelingPossible()}
          run={() => ops.toggleLeveling()}
        />
        <Sep title="Speed" />
        {SPEEDS.map((v) => (
          <Item key={v} label={`${v}×`} mark={Math.abs(v - speed) <= 0.01} run={() => playback.setSpeed(v)} />
        ))}
      </Head>
      <Head name="geometry" label="Geometry" disabled={!file} open={open} setOpen={setOpen}>
        <Sep title="Rotation" />
        {[0, 90, 180, 270].map((d) => (
          <Item key={d} label={`${d}°`} mark={s.videoRotate.value === d} run={() => ops.setVideoTransform('video-rotate', String(d))} />
        ))}
        <Sep title="Aspect ratio" />
        <Item label="Auto" mark={aspect < 0} run={() => ops.setVideoTransform('video-aspect-override', '-2')} />
        {([['16:9', 16 / 9], ['4:3', 4 / 3], ['2.35:1', 2.35]] as const).map(([l, r]) => (
          <Item key={l} label={l} mark={Math.abs(aspect - r) <= 0.01} run={() => ops.setVideoTransform('video-aspect-override', l)} />
        ))}
        <Sep title="Crop" />
        {['None', 'Auto', '2.39', '1.85', '4:3'].map((c) => (
          <Item
            key={c}
            label={c}
            disabled={c === 'Auto' && is_network_url(path)}
            mark={c === 'None' && !s.videoCrop.value}
            run={() => ops.setCrop(c)}
          />
        ))}
        <Sep />
        <Item
          label="Fill the screen"
          mark={s.panscan.value > 0}
          run={() => ops.setVideoTransform('panscan', s.panscan.value > 0 ? '0' : '1')}
        />
      </Head>
      <Head name="picture" label="Picture" disabled={!file} open={open} setOpen={setOpen}>
        <Sep title="Brightness and color" />
        <Slider name="brightness" label="Brightness" />
        <Slider name="contrast" label="Contrast" />
        <Slider name="saturation" label="Saturation" />
        <Slider name="gamma" label="Gamma" />
        <Slider name="hue" label="Hue" />
      </Head>
      <Item label="Fullscreen" action="fullscreen" run={() => playback.toggleFullscreen()} />
      <Item label="Mini player" action="mini" mark={windowState.mini.value} disabled={!file} run={() => ops.toggleMini()} />
      <Head name="window" label="Window" open={open} setOpen={setOpen}>
        <Item label="Remember size and position" mark={windowState.remember.value} stay run={() => ops.toggleWindowPref('remember')} />
        <Item label="Always on top" mark={windowState.ontop.value} stay run={() => ops.toggleWindowPref('ontop')} />
        <Item label="Snap mini player to edges" mark={windowState.snap.value} stay run={() => ops.toggleWindowPref('snap')} />
        <Sep title="Window to video" />
        {([['Off', 'off'], ['Aspect', 'aspect'], ['Size', 'size']] as [string, WindowFit][]).map(([l, m]) => (
          <Item key={m} label={l} mark={windowState.fit.value === m} run={() => ops.setWindowFit(m)} />
        ))}
        <Sep title="Size from video" />
        {[50, 100, 200].map((p) => (
          <Item key={p} label={`${p}%`} disabled={!file || !(s.videoW.value > 0)} run={() => ops.sizeFromVideo(p / 100)} />
        ))}
      </Head>
      <Item label={t('subs.find')} disabled={!file} run={() => open_subtitle_search()} />
      <Item label="Watch together…" mark={UiStore.room.value} run={() => ops.openRoom()} />
      <Item label="Settings…" run={() => open_settings_at(null)} />
      <Item label="About Halvane" run={() => open_settings_at('about')} />
      <Item label="Default apps…" run={() => ops.openDefaultApps()} />
    </div>
  );
}
