// The bar's pointer: hover previews and the drag seek.
import { mpv_get_property, mpv_set_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { seekDeps } from './deps';
import { pointer_fraction, preview_width, tooltip_x } from './marks';
import { ThumbPreviewStore, request_preview } from './previews';
import { dragging_exact, seek_to } from './seek';
import { lastAspect, SeekBarStore } from './store';
import { unexpected } from '../player/unexpected';

const REST_MS = 120;

const drag = {
  firstMove: false,
  resumeAfter: false,
  lastSent: null as { pos: number; exact: boolean } | null,
  inFlight: null as Promise<void> | null,
  wanted: false,
  wantedExact: false,
  restTimer: undefined as ReturnType<typeof setTimeout> | undefined,
  hovering: false,
};

function time_at(clientX: number): number {
  const el = SeekBarStore.wrapEl;
  const d = PlayerStore.duration.value;
  if (!el || !(d > 0)) return 0;
  const r = el.getBoundingClientRect();
  return pointer_fraction(clientX, r.left, r.width) * d;
}

export function update_hover(clientX: number): void {
  const s = PlayerStore;
  const d = s.duration.value;
  const el = SeekBarStore.wrapEl;
  if (!(d > 0) || !el) return;
  const r = el.getBoundingClientRect();
  const t = pointer_fraction(clientX, r.left, r.width) * d;
  const sb = SeekBarStore;
  sb.hoverTime.value = t;
  if (s.videoW.value > 0 && s.videoH.value > 0) lastAspect.value = { w: s.videoW.value, h: s.videoH.value };
  const { w: aw, h: ah } = lastAspect.value;
  const w = preview_width(r.width, r.bottom, aw / ah, s.hasChapters.value);
  sb.thumbW.value = w;
  const previews = ThumbPreviewStore.available.value;
  sb.hoverX.value = tooltip_x(clientX - r.left, r.width, w, previews);
  if (previews) request_preview(t, () => SeekBarStore.hoverTime.value);
}

function send_value(exact: boolean): void {
  if (seekDeps.casting()) return;
  const v = SeekBarStore.value.value;
  const last = drag.lastSent;
  if (last && Math.abs(last.pos - v) <= 1e-6 && (last.exact || !exact)) return;
  if (drag.inFlight) {
    // An exact send that has to wait stays exact (the rest after a move).
    drag.wanted = true;
    drag.wantedExact ||= exact;
    return;
  }
  drag.lastSent = { pos: v, exact };
  drag.inFlight = seek_to(v, exact).finally(() => {
    drag.inFlight = null;
    if (drag.wanted) {
      const exactly = drag.wantedExact;
      drag.wanted = false;
      drag.wantedExact = false;
      if (SeekBarStore.dragging.value) send_value(exactly || dragging_exact());
    }
  });
}

function end_drag(): void {
  SeekBarStore.dragging.value = false;
  clearTimeout(drag.restTimer);
  drag.restTimer = undefined;
}

function clear_hover_unless_over(): void {
  if (!drag.hovering) SeekBarStore.hoverTime.value = null;
}

export function on_pointer_down(ev: PointerEvent): void {
  const s = PlayerStore;
  if (!s.hasFile.value || !(s.duration.value > 0)) return;
  if (seekDeps.roomRefuses()) return;
  try {
    (ev.currentTarget as Element | null)?.setPointerCapture?.(ev.pointerId);
  } catch {
    // a synthetic pointer cannot be captured
  }
  const sb = SeekBarStore;
  sb.dragging.value = true;
  drag.firstMove = true;
  drag.resumeAfter = false;
  drag.lastSent = null;
  drag.wanted = false;
  drag.wantedExact = false;
  sb.value.value = time_at(ev.clientX);
}

export function on_pointer_move(ev: PointerEvent): void {
  drag.hovering = true;
  update_hover(ev.clientX);
  const sb = SeekBarStore;
  if (!sb.dragging.value) return;
  if (drag.firstMove) {
    drag.firstMove = false;
    if (!seekDeps.casting()) {
      void mpv_get_property<boolean>('pause', 'flag')
        .then((paused) => {
          if (!paused && sb.dragging.value) {
            drag.resumeAfter = true;
            return mpv_set_property('pause', true);
          }
        })
        .catch(unexpected('seekbar/pointer: .then'));
    }
  }
  sb.value.value = time_at(ev.clientX);
  send_value(dragging_exact());
  clearTimeout(drag.restTimer);
  drag.restTimer = setTimeout(() => {
    drag.restTimer = undefined;
    if (sb.dragging.value) send_value(true);
  }, REST_MS);
}

export function on_pointer_up(ev: PointerEvent): void {
  const sb = SeekBarStore;
  if (!sb.dragging.value) return;
  try {
    (ev.currentTarget as Element | null)?.releasePointerCapture?.(ev.pointerId);
  } catch {
    // not captured
  }
  sb.value.value = time_at(ev.clientX);
  const v = sb.value.value;
  end_drag();
  if (seekDeps.casting()) {
    seekDeps.cast_seek(v);
    seekDeps.report_to_room(v);
    clear_hover_unless_over();
    return;
  }
  sb.settling = true;
  seekDeps.report_to_room(v);
  const last = drag.lastSent;
  const resume = drag.resumeAfter;
  drag.resumeAfter = false;
  const landed = () => {
    sb.settling = false;
    if (resume) void mpv_set_property('pause', false).catch(unexpected('seekbar/pointer: mpv_set_property pause'));
  };
  if (last && last.exact && last.pos === v) void (drag.inFlight ?? Promise.resolve()).then(landed);
  else void seek_to(v, true).finally(landed);
  clear_hover_unless_over();
}

export function on_pointer_cancel(): void {
  if (!SeekBarStore.dragging.value) return;
  end_drag();
  if (drag.resumeAfter) {
    drag.resumeAfter = false;
    void mpv_set_property('pause', false).catch(unexpected('seekbar/pointer: mpv_set_property pause'));
  }
  SeekBarStore.settling = false;
  clear_hover_unless_over();
}

export function on_pointer_enter(): void {
  drag.hovering = true;
}

export function on_mouse_leave(): void {
  drag.hovering = false;
  if (!SeekBarStore.dragging.value) SeekBarStore.hoverTime.value = null;
}

// The knob follows playback unless a drag, scrub or landing holds it.
export function follow_playback(): void {
  const sb = SeekBarStore;
  if (seekDeps.casting()) {
    if (!sb.dragging.value) sb.value.value = seekDeps.castTime();
    return;
  }
  if (sb.dragging.value || sb.scrubbing || sb.settling) return;
  sb.value.value = PlayerStore.timePos.value;
}

