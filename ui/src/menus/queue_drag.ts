// Reordering the queue by dragging a row.
export const DRAG_START_PX = 4;

export function drag_target(start: number, dy: number, rowHeight: number, count: number): number {
  const t = start + Math.round(dy / rowHeight);
  return Math.min(Math.max(t, 0), count - 1);
}

// mpv's playlist-move takes the index the entry goes before.
export function playlist_move_args(from: number, to: number): [number, number] {
  return [from, to > from ? to + 1 : to];
}
