// Pure rules of the seek bar: marks, the loop band, the chapter under the
// pointer, the preview size and the right-hand label.
import { format_time } from '../player/format';
import type { Chapter } from '../player/store';

export function chapter_marks(chapters: Chapter[], duration: number): number[] {
  if (!(duration > 0)) return [];
  return chapters.filter((c) => c.time > 0 && c.time < duration).map((c) => (c.time / duration) * 100);
}

export interface AbRegion {
  left: number;
  width: number;
  armed: boolean;
}

export function ab_region(loopA: number | null, loopB: number | null, timePos: number, duration: number): AbRegion | null {
  if (loopA === null || !(duration > 0)) return null;
  const clamp = (v: number) => Math.min(Math.max(v, 0), duration);
  const a = clamp(loopA);
  const b = Math.max(a, Math.min(loopB ?? timePos, duration));
  return { left: (a / duration) * 100, width: ((b - a) / duration) * 100, armed: loopB === null || timePos < loopB };
}

export function hover_chapter(chapters: Chapter[], hoverTime: number | null): Chapter | null {
  if (hoverTime === null || chapters.length === 0) return null;
  let found: Chapter | null = null;
  for (const c of chapters) if (c.time <= hoverTime) found = c;
  return found ?? chapters[0]!;
}

export function chapter_title(c: Chapter): string {
  return c.title && c.title !== '' ? c.title : `Chapter ${c.index + 1}`;
}

export function pointer_fraction(clientX: number, left: number, width: number): number {
  if (!(width > 0)) return 0;
  return Math.min(Math.max((clientX - left) / width, 0), 1);
}

// Width of the preview picture, 0 when it does not fit above the bar.
export function preview_width(barWidth: number, barBottom: number, aspect: number, hasChapters: boolean): number {
  const room = Math.max(0, barBottom - 18 - 8 - (22 + (hasChapters ? 17 : 0)));
  const w = Math.max(0, Math.floor(Math.min(184, barWidth, room * aspect)));
  return w >= 48 ? w : 0;
}

export function tooltip_x(x: number, barWidth: number, thumbW: number, previews: boolean): number {
  const half = previews && thumbW > 0 ? Math.max(thumbW / 2, 30) : 30;
  return Math.min(Math.max(x, half), barWidth - half);
}

export function right_label(duration: number, value: number, remaining: boolean, speed: number): string {
  if (remaining && duration > 0) return `\u2212${format_time(Math.max(0, duration - value) / (speed > 0 ? speed : 1))}`;
  return format_time(duration);
}

export function aspect_text(w: number, h: number): string {
  return w > 0 && h > 0 ? `${w} / ${h}` : '16 / 9';
}

// A time inside a downloaded band, with a small margin at both ends.
export function in_downloaded(t: number, duration: number, bands: [number, number][]): boolean {
  const f = t / Math.max(duration, 1e-9);
  return bands.some(([a, b]) => f >= a + 0.004 && f <= b - 0.004);
}
