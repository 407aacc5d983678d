// Orders of the play queue: file names as people read them (E2 before E10),
// albums disc by disc, and the window of a long folder that gets queued.
import { base_name } from '../player/format';

// A fixed locale: the page's default comes from the process locale, and
// under C or POSIX that is en-US-u-va-posix, whose order puts every capital
// before every small letter (S01E10 before s01e03). The root order of 'en'
// sorts every script the same under any process locale.
const collator = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

export function natural_compare(a: string, b: string): number {
  return collator.compare(a, b);
}

export function order_by_name(paths: readonly string[]): string[] {
  return [...paths].sort((a, b) => natural_compare(base_name(a), base_name(b)));
}

export type TrackNumber = [number, number] | null;

// `named` in name order, `numbers` answered for it in the same order. The
// disc/track order only holds when every file has its own pair.
export function order_by_track_numbers(named: readonly string[], numbers: readonly TrackNumber[] | null): string[] {
  if (!numbers || numbers.length !== named.length) return [...named];
  const seen = new Set<string>();
  for (const n of numbers) {
    if (!Array.isArray(n) || n.length !== 2 || !n.every((x) => typeof x === 'number')) return [...named];
    const key = `${n[0]}/${n[1]}`;
    if (seen.has(key)) return [...named];
    seen.add(key);
  }
  return named
    .map((path, i) => ({ path, n: numbers[i]! }))
    .sort((a, b) => a.n[0] - b.n[0] || a.n[1] - b.n[1])
    .map((x) => x.path);
}

export const QUEUE_WINDOW = 300;

// The first index of the window of at most 300 paths around `index`.
export function window_start(index: number, count: number): number {
  return Math.max(0, Math.min(index - QUEUE_WINDOW / 2, count - QUEUE_WINDOW));
}
