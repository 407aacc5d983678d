// Handles over the two subtitle lines: the main line is dragged up and down
// (its sub-pos, kept in mpv.conf), the second line anywhere (its placement).
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../native';
import { chrome, links } from '../page_state/links';
import { PlayerStore } from '../player/store';
import { SecondSubStore } from '../player/stores';
import { ceiling, effectivePlace, liftState, secondVisible, set_user_sub_pos } from './lift';
import {
  default_place,
  drag_place,
  main_drag_pos,
  parse_main_box,
  parse_second_box,
  send_place,
  store_place,
  type Place,
} from './second_sub';
import { unexpected } from '../player/unexpected';

const MOVE_PX = 3;

interface Drag {
  x: number;
  y: number;
  moved: boolean;
}

function useDrag(onMove: (dx: number, dy: number) => void, onEnd: (moved: boolean) => void) {
  const drag = useRef<Drag | null>(null);
  const [active, setActive] = useState(false);
  return {
    active,
    handlers: {
      onPointerDown: (e: PointerEvent) => {
        if (e.button !== 0) return;
        e.stopPropagation();
        (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
        drag.current = { x: e.clientX, y: e.clientY, moved: false };
        setActive(true);
      },
      onPointerMove: (e: PointerEvent) => {
        const d = drag.current;
        if (!d) return;
        const dx = e.clientX - d.x;
        const dy = e.clientY - d.y;
        if (!d.moved && Math.hypot(dx, dy) < MOVE_PX) return;
        d.moved = true;
        onMove(dx, dy);
      },
      onPointerUp: () => {
        const d = drag.current;
        drag.current = null;
        setActive(false);
        if (d) onEnd(d.moved);
      },
    },
  };
}

const box_style = (b: { x0: number; y0: number; x1: number; y1: number }) =>
  `left:${b.x0 * 100}%;top:${b.y0 * 100}%;width:${(b.x1 - b.x0) * 100}%;height:${(b.y1 - b.y0) * 100}%`;

function MainHandle() {
  const box = parse_main_box(PlayerStore.mainBox.value);
  const start = useRef<{ pos: number; range: number } | null>(null);
  const last = useRef<number | null>(null);
  const [hover, setHover] = useState(false);
  const { active, handlers } = useDrag(
    (_dx, dy) => {
      const s = start.current;
      if (!s) return;
      const v = main_drag_pos(s.pos, dy, window.innerHeight, s.range);
      if (v !== last.current) set_user_sub_pos(v);
      last.current = v;
    },
    (moved) => {
      start.current = null;
      if (!moved || last.current === null) return;
      void invoke('mpv_conf_set', { key: 'sub-pos', value: String(last.current) }).catch(unexpected('mpv_conf_set'));
    },
  );
  const offered = active || (box !== null && !links.castSession() && (!chrome.idle.value || hover));
  if (!offered || !box) return null;
  return (
    <div
      class="sub-handle main"
      style={box_style(box)}
      {...handlers}
      onPointerDown={(e) => {
        start.current = { pos: box.pos, range: box.range };
        last.current = null;
        handlers.onPointerDown(e);
      }}
      onPointerEnter={() => {
        setHover(true);
        liftState.held.value = ceiling.value;
      }}
      onPointerLeave={() => {
        setHover(false);
        if (!active) liftState.held.value = null;
      }}
    />
  );
}

function SecondHandle() {
  const box = parse_second_box(PlayerStore.secondBox.value);
  const start = useRef<{ place: Place; box: NonNullable<typeof box> } | null>(null);
  const [snapped, setSnapped] = useState(false);
  const [hover, setHover] = useState(false);
  const { active, handlers } = useDrag(
    (dx, dy) => {
      const s = start.current;
      if (!s) return;
      const r = drag_place(s.place, s.box, dx, dy, window.innerWidth, window.innerHeight);
      setSnapped(r.snapped);
      liftState.dragging.value = r.place;
    },
    (moved) => {
      const place = liftState.dragging.value;
      start.current = null;
      setSnapped(false);
      if (moved && place) store_place(place);
      liftState.dragging.value = null;
    },
  );
  const offered = active || (secondVisible.value && box !== null && (!chrome.idle.value || hover));
  if (!offered || !box) return null;
  return (
    <div
      class={`sub-handle second${snapped ? ' snapped' : ''}`}
      style={box_style(box)}
      {...handlers}
      onPointerDown={(e) => {
        start.current = { place: effectivePlace.value, box };
        handlers.onPointerDown(e);
      }}
      onPointerEnter={() => {
        setHover(true);
        liftState.hoverPlace.value = effectivePlace.value;
      }}
      onPointerLeave={() => {
        setHover(false);
        if (!active) liftState.hoverPlace.value = null;
      }}
    >
      {snapped ? <div class="sub-guide" /> : null}
    </div>
  );
}

export function SubDrag() {
  useEffect(() => {
    liftState.layer.value = true;
    return () => {
      liftState.layer.value = false;
      send_place(false, default_place(0));
    };
  }, []);
  if (!PlayerStore.hasFile.value || !SecondSubStore.drawer.value) return null;
  return (
    <div class="sub-drag" onClick={(e) => e.stopPropagation()}>
      <MainHandle />
      <SecondHandle />
    </div>
  );
}
