// Remembered track choices are signatures, not ids: ids differ between
// files, so a choice is found again by how well each track matches it.
import type { Track } from '../player/store';
import { lang_base } from './languages';

export interface TrackSignature {
  lang: string | null;
  title: string | null;
  codec: string | null;
  forced: boolean;
  index: number;
}

export type TrackChoice = TrackSignature | 'no';

export function track_signature(track: Track, list: readonly Track[]): TrackSignature {
  const index = list.findIndex((t) => t.id === track.id);
  return { lang: track.lang, title: track.title, codec: track.codec, forced: track.forced, index: index < 0 ? 0 : index };
}

export function match_score(sig: TrackSignature, track: Track, position: number): number {
  let score = 0;
  if (sig.lang && track.lang && lang_base(sig.lang) === lang_base(track.lang)) score += 100;
  if (sig.title && track.title && sig.title === track.title) score += 60;
  if (sig.codec && sig.codec === track.codec) score += 12;
  if (!!sig.forced !== track.forced) score -= 50;
  if (position === sig.index) score += 5;
  return score;
}

export function match_track(list: readonly Track[], sig: TrackSignature): { track: Track; score: number } | null {
  let best: { track: Track; score: number } | null = null;
  list.forEach((track, i) => {
    const score = match_score(sig, track, i);
    if (score >= 60 && (best === null || score > best.score)) best = { track, score };
  });
  return best;
}

// A stored value read back: a signature, "no", or nothing usable.
export function as_choice(v: unknown): TrackChoice | null {
  if (v === 'no') return 'no';
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x : null);
  return {
    lang: text(o.lang),
    title: text(o.title),
    codec: text(o.codec),
    forced: o.forced === true,
    index: typeof o.index === 'number' && Number.isFinite(o.index) ? o.index : 0,
  };
}
