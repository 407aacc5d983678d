// The window's sizes and places as pure functions: the video's shape, the
// box a fit gives it, the minimum box of an aspect, the mini player's snap.
import type { Area } from './native';

export interface Shape {
  w: number;
  h: number;
}

export interface ShapeInputs {
  videoCrop: string;
  videoW: number;
  videoH: number;
  rotate: number;
  sourceTransfer: string | null;
  dw: number;
  dh: number;
}

const CROP = /^(\d+)x(\d+)\+(\d+)\+(\d+)$/;

export function video_shape(i: ShapeInputs): Shape | null {
  const turned = i.rotate === 90 || i.rotate === 270;
  const crop = i.videoCrop ? CROP.exec(i.videoCrop) : null;
  if (i.videoCrop && !crop) {
    if (i.sourceTransfer === null || !(i.videoW > 0 && i.videoH > 0)) return null;
    return turned ? { w: i.videoH, h: i.videoW } : { w: i.videoW, h: i.videoH };
  }
  if (!(i.dw > 0 && i.dh > 0)) return null;
  let w = i.dw, h = i.dh;
  if (crop) {
    const [cw, ch, cx, cy] = crop.slice(1).map(Number) as [number, number, number, number];
    const fw = i.videoW, fh = i.videoH;
    if (cw > 0 && ch > 0 && fw > 0 && fh > 0 && cx + cw <= fw && cy + ch <= fh) {
      w = Math.max(1, Math.round((cw * i.dw) / fw));
      h = Math.max(1, Math.round((ch * i.dh) / fh));
    }
  }
  return turned ? { w: h, h: w } : { w, h };
}

// The smallest box of aspect r that holds the minimum size.
export function min_box(r: number, minW: number, minH: number): Shape {
  const W = Math.ceil(Math.max(minW, minH * r));
  return { w: W, h: Math.max(Math.ceil(minH), Math.round(W / r)) };
}

export interface FitInput {
  shape: Shape;
  area: number;
  room: Shape | null;
  min: Shape;
}

// The inner size a fit gives the window: the shape at that area, shrunk
// into the room, never below the minimum box of the shape.
export function fit_box({ shape, area, room, min }: FitInput): Shape {
  const r = shape.w / shape.h;
  let width = Math.sqrt(area * r);
  let height = width / r;
  if (room) {
    const k = Math.min(1, room.w / width, room.h / height);
    width *= k;
    height *= k;
  }
  const mb = min_box(r, min.w, min.h);
  if (!room || (mb.w <= room.w && mb.h <= room.h)) {
    const box = { w: Math.round(width), h: Math.round(height) };
    return box.w < mb.w || box.h < mb.h ? mb : box;
  }
  return { w: Math.max(Math.ceil(min.w), Math.round(width)), h: Math.max(Math.ceil(min.h), Math.round(height)) };
}

// Where the window of outer size `size` goes: centred where it was, kept
// `pad` inside the work area, or centred in it when it does not fit.
export function place_box(size: Shape, current: Area, work: Area | null, pad: number): Area {
  const cx = current.x + current.w / 2;
  const cy = current.y + current.h / 2;
  let x = Math.round(cx - size.w / 2);
  let y = Math.round(cy - size.h / 2);
  if (work) {
    const axis = (pos: number, len: number, start: number, span: number) => {
      const lo = start + pad, hi = start + span - pad;
      if (len <= hi - lo) return Math.min(Math.max(pos, lo), hi - len);
      return Math.round(start + (span - len) / 2);
    };
    x = axis(x, size.w, work.x, work.w);
    y = axis(y, size.h, work.y, work.h);
  }
  return { x, y, w: size.w, h: size.h };
}

export const MARGIN = 24;
export const SNAP_DISTANCE = 56;

// The mini player's place after a move: snapped to the margin of an edge it
// is near, then kept on the work area.
export function snap_position(pos: { x: number; y: number }, size: Shape, work: Area, s: number): { x: number; y: number } {
  const snap = (v: number, start: number, span: number, len: number) => {
    const near = start + MARGIN * s;
    const far = start + span - len - MARGIN * s;
    let out = v;
    if (Math.abs(v - near) <= SNAP_DISTANCE * s) out = near;
    else if (Math.abs(v - far) <= SNAP_DISTANCE * s) out = far;
    return Math.min(Math.max(out, start), Math.max(start, start + span - len));
  };
  return { x: Math.round(snap(pos.x, work.x, work.w, size.w)), y: Math.round(snap(pos.y, work.y, work.h, size.h)) };
}

// Ease-out cubic of the snap glide.
export const ease_out_cubic = (p: number): number => 1 - (1 - Math.min(1, Math.max(0, p))) ** 3;

export function mini_size(s: number, videoW: number, videoH: number): Shape {
  const r = videoW > 0 && videoH > 0 ? videoW / videoH : 16 / 9;
  return { w: Math.round(420 * s), h: Math.round((420 / r) * s) };
}
