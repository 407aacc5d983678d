// The wheel: which channel an event feeds (volume, notched seek, smooth
// scrub), the speed accumulator and the Ctrl-wheel zoom step, as pure state
// machines the page handler feeds.
import type { WheelMode, WheelPrefs } from './seek_prefs';

export type Channel = 'volume' | 'notch' | 'scrub';
export interface WheelEvent {
  dx: number;
  dy: number;
  // 0 pixels, 1 lines, 2 pages (as DOM deltaMode)
  mode: number;
  shift: boolean;
}
export interface Effective {
  invertedX: boolean;
  invertedY: boolean;
  sensX: number;
  sensY: number;
  reverseY: boolean;
}
export type WheelResult = { seek: number } | { volume: number } | null;

export const unit_of = (mode: number): number => (mode === 1 ? 16 : mode === 2 ? 400 : 1);

// The natural-direction flag is false here unless the event says otherwise.
export function effective(p: WheelPrefs, natural = false): Effective {
  return {
    invertedX: natural !== p.reverseX,
    invertedY: natural !== p.reverseY,
    sensX: p.sensX / 100,
    sensY: p.sensY / 100,
    reverseY: p.reverseY,
  };
}

export class WheelClassifier {
  channel: Channel | null = null;
  shifted = false;
  mode: WheelMode | null = null;
  acc = 0;

  reset(): void {
    this.channel = null;
    this.acc = 0;
  }

  // `canSeek`: a file with a duration.
  feed(ev: WheelEvent, mode: WheelMode, eff: Effective, wheelStep: number, canSeek: boolean): WheelResult {
    const shifted = ev.shift && Math.abs(ev.dy) > Math.abs(ev.dx);
    if (shifted !== this.shifted || mode !== this.mode) this.reset();
    this.shifted = shifted;
    this.mode = mode;
    if (this.channel === null) {
      if (shifted) this.channel = mode === 'seek' ? 'volume' : 'notch';
      else if (Math.max(Math.abs(ev.dx), Math.abs(ev.dy)) < 2) return null;
      else if (Math.abs(ev.dx) > Math.abs(ev.dy)) this.channel = 'scrub';
      else this.channel = mode === 'seek' ? 'notch' : 'volume';
    }
    const unit = unit_of(ev.mode);
    const take = (per: number): number => {
      const n = Math.trunc(this.acc / per);
      this.acc -= n * per;
      return n;
    };
    switch (this.channel) {
      case 'scrub': {
        if (!canSeek) return null;
        const inverted = ev.shift ? eff.invertedY : eff.invertedX;
        const sens = ev.shift ? eff.sensY : eff.sensX;
        this.acc += (inverted ? -ev.dx : ev.dx) * unit * sens;
        const n = take(20);
        return n ? { seek: n } : null;
      }
      case 'notch': {
        if (!canSeek) return null;
        const d = ev.dy * unit;
        this.acc += shifted ? (eff.reverseY ? -d : d) : eff.invertedY ? d : -d;
        const n = take(100 / wheelStep);
        return n ? { seek: n } : null;
      }
      case 'volume': {
        const d = ev.dy * unit;
        this.acc += (eff.invertedY ? d : -d) * eff.sensY;
        const n = take(20);
        return n ? { volume: n } : null;
      }
    }
  }
}

// The speed accumulator: whole steps of 100.
export class SpeedWheel {
  acc = 0;
  reset(): void {
    this.acc = 0;
  }
  feed(ev: WheelEvent, eff: Effective): number {
    let v: number;
    if (Math.abs(ev.dy) >= Math.abs(ev.dx)) v = (eff.invertedY ? ev.dy : -ev.dy) * eff.sensY;
    else if (ev.shift) v = (eff.invertedY ? ev.dx : -ev.dx) * eff.sensY;
    else v = (eff.invertedX ? -ev.dx : ev.dx) * eff.sensX;
    this.acc += v * unit_of(ev.mode);
    const n = Math.trunc(this.acc / 100);
    this.acc -= n * 100;
    return n;
  }
}

// Ctrl and the wheel: a notch is ±0.1 of the zoom exponent (down zooms
// out); a trackpad's small pixel deltas zoom smoothly.
export function zoom_delta(delta: number, mode: number): number {
  if (!delta || !Number.isFinite(delta)) return 0;
  if (mode !== 0 || Math.abs(delta) >= 40) return delta < 0 ? 0.1 : -0.1;
  return Math.log2(1 - delta / 100);
}
