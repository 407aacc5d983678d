// The short language badges of the track buttons.
import type { Track } from '../player/store';
import { ISO3_TO_CODE } from './languages';

const IGNORED = new Set(['und', 'zxx', 'mis', 'mul', 'qaa']);

export function lang_badge(t: Pick<Track, 'lang' | 'codec'> | null | undefined): string | null {
  if (!t) return null;
  if (t.codec === 'eia_608' || t.codec === 'eia_708') return 'CC';
  let l = (t.lang ?? '').toLowerCase().split(/[-_]/)[0] ?? '';
  if (!l || IGNORED.has(l)) return null;
  if (l.length === 3) l = ISO3_TO_CODE.get(l) ?? l;
  return l.length === 2 || l.length === 3 ? l.toUpperCase() : null;
}

// The subtitle button's badge: the main and second languages (or their
// positions), else the number of tracks, muted.
export function sub_badge(subs: Track[]): { text: string; muted: boolean } | null {
  if (subs.length === 0) return null;
  const chosen = [subs.findIndex((t) => t.selected), subs.findIndex((t) => t.secondary)].filter((i) => i >= 0);
  if (chosen.length === 0) return { text: String(subs.length), muted: true };
  return { text: chosen.map((i) => lang_badge(subs[i]) ?? String(i + 1)).join('+'), muted: false };
}

// The audio button's badge.
export function audio_badge(audio: Track[], mixing: number): string | null {
  if (mixing > 1) return `×${mixing}`;
  return lang_badge(audio.find((t) => t.selected));
}
