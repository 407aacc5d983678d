// The framework's window operations as the page calls them: positions and
// sizes in physical pixels, the minimum size in logical ones.
import { type Answer, invoke, type WindowOp } from '../native';

export type Label = 'main' | 'veil';
export interface Pos {
  x: number;
  y: number;
}
export interface Size {
  width: number;
  height: number;
}
export interface Area {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface Monitor {
  rect: Area;
  work: Area;
  scale: number;
}

// A window operation by its name, answered as its declaration says.
const op = <N extends WindowOp>(name: N, label: Label, value?: unknown): Promise<Answer<`plugin:window|${N}`>> =>
  (invoke as (cmd: string, args: Record<string, unknown>) => Promise<Answer<`plugin:window|${N}`>>)(
    `plugin:window|${name}`,
    value === undefined ? { label } : { label, value },
  );

export const win = {
  outerPosition: (l: Label = 'main') => op('outer_position', l),
  outerSize: (l: Label = 'main') => op('outer_size', l),
  innerSize: (l: Label = 'main') => op('inner_size', l),
  scaleFactor: (l: Label = 'main') => op('scale_factor', l),
  currentMonitor: async (l: Label = 'main'): Promise<Monitor | null> => {
    const m = await op('current_monitor', l);
    if (!m) return null;
    return {
      rect: { x: m.position.x, y: m.position.y, w: m.size.width, h: m.size.height },
      work: { x: m.workArea.position.x, y: m.workArea.position.y, w: m.workArea.size.width, h: m.workArea.size.height },
      scale: m.scaleFactor,
    };
  },
  setMinSize: (w: number, h: number, l: Label = 'main') => op('set_min_size', l, { width: w, height: h }),
  setSize: (w: number, h: number, l: Label = 'main') =>
    op('set_size', l, { width: Math.max(1, Math.round(w)), height: Math.max(1, Math.round(h)) }),
  setPosition: (x: number, y: number, l: Label = 'main') => op('set_position', l, { x: Math.round(x), y: Math.round(y) }),
  setAlwaysOnTop: (on: boolean, l: Label = 'main') => op('set_always_on_top', l, on),
  setFullscreen: (on: boolean, l: Label = 'main') => op('set_fullscreen', l, on),
  isFullscreen: (l: Label = 'main') => op('is_fullscreen', l),
  isMaximized: (l: Label = 'main') => op('is_maximized', l),
  toggleMaximize: (l: Label = 'main') => op('toggle_maximize', l),
  minimize: (l: Label = 'main') => op('minimize', l),
  show: (l: Label = 'main') => op('show', l),
  hide: (l: Label = 'main') => op('hide', l),
  close: (l: Label = 'main') => op('close', l),
  destroy: (l: Label = 'main') => op('destroy', l),
  startDragging: (l: Label = 'main') => op('start_dragging', l),
  startResizeDragging: (dir: string, l: Label = 'main') => op('start_resize_dragging', l, dir),
  emitTo: (target: Label, event: string, payload: unknown) => invoke('plugin:event|emit_to', { target, event, payload }),
};

// The outer rectangle, or null when the window cannot say.
export async function outer_rect(l: Label = 'main'): Promise<Area | null> {
  try {
    const [p, s] = await Promise.all([win.outerPosition(l), win.outerSize(l)]);
    return { x: p.x, y: p.y, w: s.width, h: s.height };
  } catch {
    return null;
  }
}
