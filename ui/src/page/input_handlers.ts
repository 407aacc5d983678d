// The page's input: keys through the action table, the escape chain, the
// wheel, and the mouse on the picture.
import { open_link_dialog } from '../menus/dialogs';
import { ADJUSTS, reset_adjust, step_adjust } from '../adjust/adjust';
import { cycle_upscale } from '../upscale/upscale';
import {
  gate_action,
  PlaybackFacade,
  playback_change_volume,
  playback_seek_percent,
  playback_seek_relative,
  playback_set_speed,
  playback_show_time,
  playback_step_chapter,
  playback_step_queue,
  playback_step_speed,
  playback_toggle_mute,
  playback_toggle_pause,
} from '../facade/facade';
import { CastStore } from '../facade/remote';
import { invoke } from '../native';
import { step_delay, step_sub_scale } from '../audio/delays';
import { toggle_second_shown } from '../audio/second_sub';
import { toggle_picture_menu } from '../controls/Chrome';
import { EndCardStore, dismiss_end_card, play_card, skip_now, cancel_advance } from '../endcard/endcard';
import { ops } from '../ops/ops';
import { chrome, links, neighbourSheets } from '../page_state/links';
import { catalog_escape } from '../catalog/store';
import { close_to_start } from '../page_state/routing';
import { close_menus_outside, close_settings, open_settings_at, toggle_info, UiStore } from '../page_state/ui_store';
import { playback_actions } from './playback_wire';
import { PlayerStore } from '../player/store';
import { scrub_by } from '../seekbar/seek';
import { exit_fullscreen, toggle_fullscreen, toggle_mini } from '../window/modes';
import { WindowModes } from '../window/modes';
import { WindowPrefsStore } from '../window/prefs';
import { hold_while_paused, reveal_chrome } from '../window/visibility';
import { win } from '../window/native';
import { action_by_id } from '../input/actions';
import { action_for_combo, combo_of, load_key_bindings } from '../input/bindings';
import { load_seek_prefs, SeekPrefsStore } from '../input/seek_prefs';
import { effective, SpeedWheel, WheelClassifier, zoom_delta } from '../input/wheel';
import { pan_by, zoom_at, zoom_reset, zoomed } from '../input/zoom';
import { report_unexpected, unexpected } from '../player/unexpected';

const has_file = (): boolean => PlayerStore.hasFile.value;

async function quit(): Promise<void> {
  await Promise.resolve(links.flushPosition()).catch(unexpected('page/input_handlers: Promise.resolve'));
  await win.destroy().catch(unexpected('page/input_handlers: win.destroy'));
}

// What each action does, by id.
export const ACTION_OPS: Record<string, () => unknown> = {
  ...playback_actions,
  pause: playback_toggle_pause,
  speed_down: () => playback_step_speed(-1),
  speed_up: () => playback_step_speed(1),
  speed_reset: () => playback_set_speed(1),
  playlist_prev: () => playback_step_queue(-1),
  playlist_next: () => playback_step_queue(1),
  seek_back: () => playback_seek_relative(-SeekPrefsStore.value.short),
  seek_fwd: () => playback_seek_relative(SeekPrefsStore.value.short),
  seek_back_precise: () => playback_seek_relative(-1, true),
  seek_fwd_precise: () => playback_seek_relative(1, true),
  seek_back_10: () => playback_seek_relative(-SeekPrefsStore.value.long),
  seek_fwd_10: () => playback_seek_relative(SeekPrefsStore.value.long),
  seek_start: () => playback_seek_percent(0),
  seek_end: () => playback_seek_percent(100),
  chapter_prev: () => playback_step_chapter(-1),
  chapter_next: () => playback_step_chapter(1),
  volume_up: () => playback_change_volume(5),
  volume_down: () => playback_change_volume(-5),
  mute: playback_toggle_mute,
  audio_delay_down: () => step_delay('audio', -0.1),
  audio_delay_up: () => step_delay('audio', 0.1),
  sub_delay_down: () => step_delay('sub', -0.1),
  sub_delay_up: () => step_delay('sub', 0.1),
  subs2_toggle: toggle_second_shown,
  sub_scale_up: () => step_sub_scale(0.1),
  sub_scale_down: () => step_sub_scale(-0.1),
  fullscreen: toggle_fullscreen,
  mini: () => (has_file() || WindowModes.mini.value ? toggle_mini() : undefined),
  info: toggle_info,
  show_time: playback_show_time,
  open_settings: () => open_settings_at(null),
  reset_zoom: () => zoom_reset(),
  picture_menu: toggle_picture_menu,
  open_file: () => ops.openFileDialog(),
  back_to_start: () => (has_file() ? close_to_start() : undefined),
  quit,
  open_link: () => open_link_dialog(),
  screenshot: () => ops.screenshot(false),
  screenshot_subs: () => ops.screenshot(true),
  copy_frame: () => ops.copyFrame(),
  trash_file: () => ops.trashFile(),
  upscale_cycle: () => cycle_upscale(),
  adjust_reset: () => reset_adjust(),
  ...Object.fromEntries(
    ADJUSTS.flatMap((k) => [
      [`${k}_up`, () => step_adjust(k, 2)],
      [`${k}_down`, () => step_adjust(k, -2)],
    ]),
  ),
};

// Runs an action from a key or a menu: the gate first.
export function run_action(id: string): void {
  if (gate_action(id)) return;
  const op = ACTION_OPS[id];
  if (!op) return;
  try {
    const r = op();
    if (r instanceof Promise) r.catch(unexpected(`action ${id}`));
  } catch (err) {
    report_unexpected(`action ${id}`, err);
  }
}

function in_text_field(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable;
}

// First match wins.
export function escape_chain(): void {
  if (neighbourSheets.vpnQuestion.value) {
    neighbourSheets.vpnQuestion.value = false;
    return;
  }
  if (neighbourSheets.catalog.value) {
    catalog_escape();
    return;
  }
  const u = UiStore;
  for (const s of [u.info, u.room, u.licenses, u.report]) {
    if (s.value) {
      s.value = false;
      return;
    }
  }
  if (u.settings.value) {
    // The key editor takes Escape for itself.
    if (!u.settingsOnKeys.value) close_settings();
    return;
  }
  if (u.ctxAt.value) {
    u.ctxAt.value = null;
    return;
  }
  if (u.menu.value) {
    u.menu.value = null;
    return;
  }
  if (EndCardStore.shown.value) {
    dismiss_end_card();
    return;
  }
  void exit_fullscreen();
}

export function on_key_down(e: KeyboardEvent): void {
  const focus = document.activeElement;
  if (in_text_field(focus)) {
    if (e.code === 'Escape') {
      escape_chain();
      reveal_chrome();
    }
    return;
  }
  const id = action_for_combo(combo_of(e));
  if (id) {
    const a = action_by_id(id);
    if (e.repeat && a?.noRepeat) return;
    e.preventDefault();
    const pausing = id === 'pause' && !PlayerStore.paused.peek();
    run_action(id);
    if (id === 'pause') {
      if (WindowPrefsStore.value.pauseShowsBar) hold_while_paused(pausing);
    } else if (!a?.quiet) reveal_chrome();
    return;
  }
  const bare = !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey;
  const digit = /^Digit([0-9])$/.exec(e.code);
  if (digit && bare) {
    e.preventDefault();
    void playback_seek_percent(Number(digit[1]) * 10);
    return;
  }
  if (e.code === 'Enter' || e.code === 'NumpadEnter') {
    if (e.repeat || focus?.tagName === 'BUTTON') return;
    if (EndCardStore.hint.value) skip_now();
    else if (EndCardStore.shown.value && EndCardStore.next.value) {
      cancel_advance();
      play_card(EndCardStore.next.value);
    }
    return;
  }
  if (e.code === 'Escape') {
    e.preventDefault();
    escape_chain();
    reveal_chrome();
  }
}

// ---- the wheel ----

// The player's own root carries `backdrop` until the first frame: that is a
// state, not a dialog's backdrop, and must not swallow the wheel.
const OVERLAY = '[data-ctx-menu], [data-menu], .settings, .backdrop:not(.player), .overlay, .post-backdrop, .osd-toast';

export function in_overlay(target: Element | null): boolean {
  return !!target?.closest(OVERLAY);
}
const wheelState = {
  classifier: new WheelClassifier(),
  speed: new SpeedWheel(),
  timer: undefined as ReturnType<typeof setTimeout> | undefined,
  speedTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};

function speed_modifier_held(e: WheelEvent): boolean {
  switch (SeekPrefsStore.value.speedMod) {
    case 'alt':
      return e.altKey && !e.ctrlKey && !e.shiftKey && !e.metaKey;
    case 'ctrlShift':
      return e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey;
    default:
      return false;
  }
}

export function on_wheel(e: WheelEvent): void {
  const target = e.target instanceof Element ? e.target : null;
  const overlay = in_overlay(target);
  const eff = effective(SeekPrefsStore.value.wheelPrefs);
  const ev = { dx: e.deltaX, dy: e.deltaY, mode: e.deltaMode, shift: e.shiftKey };
  if (!overlay && (target?.closest('.speed') || speed_modifier_held(e))) {
    e.preventDefault();
    if (!has_file() || !PlaybackFacade.can.speed) return;
    clearTimeout(wheelState.speedTimer);
    wheelState.speedTimer = setTimeout(() => wheelState.speed.reset(), 400);
    const n = wheelState.speed.feed(ev, eff);
    for (let i = 0; i < Math.abs(n); i++) void playback_step_speed(n > 0 ? 1 : -1);
    return;
  }
  if (e.ctrlKey) {
    e.preventDefault();
    if (has_file() && !overlay && PlaybackFacade.can.zoom) zoom_at(e.clientX, e.clientY, zoom_delta(e.deltaY, e.deltaMode));
    return;
  }
  if (overlay) return;
  e.preventDefault();
  clearTimeout(wheelState.timer);
  wheelState.timer = setTimeout(() => wheelState.classifier.reset(), 400);
  const casting = CastStore.active.value;
  const mode = target?.closest('[data-seekbar]') ? 'seek' : target?.closest('.volume') ? 'volume' : SeekPrefsStore.value.wheel;
  const p = SeekPrefsStore.value;
  const canSeek = has_file() && PlaybackFacade.duration > 0;
  const r = casting
    ? wheelState.classifier.feed({ ...ev, dx: 0 }, 'volume', eff, p.wheelStep, canSeek)
    : wheelState.classifier.feed(ev, mode, eff, p.wheelStep, canSeek);
  if (!r) return;
  if ('seek' in r) {
    if (!casting) void scrub_by(r.seek);
  } else void playback_change_volume(r.volume);
}

// ---- the mouse on the picture ----

const mouse = {
  doubleClickMs: 500,
  panning: false,
  panMoved: false,
  start: null as { x: number; y: number } | null,
  moved: false,
  downTarget: null as EventTarget | null,
  clickTimer: undefined as ReturnType<typeof setTimeout> | undefined,
};

export async function read_double_click_time(): Promise<void> {
  try {
    const ms = await invoke('double_click_time');
    mouse.doubleClickMs = ms > 0 ? ms : 500;
  } catch {
    mouse.doubleClickMs = 500;
  }
}

function is_surface(el: EventTarget | null): boolean {
  return el instanceof Element && (el.classList.contains('player') || el.hasAttribute('data-drag-surface'));
}

function on_pointer_down_capture(e: PointerEvent): void {
  mouse.downTarget = e.target;
  mouse.moved = false;
  if (close_menus_outside(e.target instanceof Element ? e.target : null)) mouse.moved = true;
}

function on_pointer_down(e: PointerEvent): void {
  if (e.button !== 0 || !is_surface(e.target) || !has_file()) return;
  if (zoomed()) {
    mouse.panning = true;
    mouse.panMoved = false;
    (e.target as Element).setPointerCapture?.(e.pointerId);
    return;
  }
  if (!chrome.fullscreen.value && !chrome.isMaximized.value) mouse.start = { x: e.clientX, y: e.clientY };
}

function on_pointer_move(e: PointerEvent): void {
  if (mouse.panning) {
    pan_by(e.movementX, e.movementY);
    mouse.panMoved = true;
    return;
  }
  const s = mouse.start;
  if (s && Math.hypot(e.clientX - s.x, e.clientY - s.y) > 5) {
    mouse.start = null;
    mouse.moved = true;
    void win.startDragging().catch(unexpected('page/input_handlers: win.startDragging'));
  }
}

function on_pointer_up(): void {
  if (mouse.panning) {
    mouse.panning = false;
    if (mouse.panMoved) mouse.moved = true;
  }
  mouse.start = null;
}

function on_click(e: MouseEvent): void {
  if (mouse.moved) {
    mouse.moved = false;
    return;
  }
  if (!is_surface(e.target) || !is_surface(mouse.downTarget)) return;
  if (WindowPrefsStore.value.videoClick === 'fullscreen') return;
  if (CastStore.remote.value) {
    clearTimeout(mouse.clickTimer);
    mouse.clickTimer = setTimeout(() => void playback_toggle_pause(), mouse.doubleClickMs);
    return;
  }
  void playback_toggle_pause();
}

function on_double_click(e: MouseEvent): void {
  const t = e.target instanceof Element ? e.target : null;
  if (!t || t.closest('.osc, .title-bar')) return;
  if (mouse.downTarget instanceof Node && !(mouse.downTarget === t || t.contains(mouse.downTarget))) return;
  if (WindowPrefsStore.value.videoClick === 'pause') return;
  clearTimeout(mouse.clickTimer);
  void toggle_fullscreen();
}

export function input_start(): () => void {
  load_key_bindings();
  load_seek_prefs();
  const wheel = (e: WheelEvent) => on_wheel(e);
  const pairs: [string, EventListener, boolean | AddEventListenerOptions][] = [
    ['keydown', on_key_down as EventListener, false],
    ['wheel', wheel as EventListener, { passive: false }],
    ['pointerdown', on_pointer_down_capture as EventListener, true],
    ['pointerdown', on_pointer_down as EventListener, false],
    ['pointermove', on_pointer_move as EventListener, false],
    ['pointerup', on_pointer_up as EventListener, false],
    ['click', on_click as EventListener, false],
    ['dblclick', on_double_click as EventListener, false],
  ];
  for (const [t, f, o] of pairs) window.addEventListener(t, f, o);
  return () => {
    for (const [t, f, o] of pairs) window.removeEventListener(t, f, o);
    clearTimeout(wheelState.timer);
    clearTimeout(wheelState.speedTimer);
    clearTimeout(mouse.clickTimer);
  };
}
