// Placing popups along one axis beside an anchor span.
export const PAD = 8;

export function place_axis(near: number, far: number, size: number, limit: number, gap: number, preferBefore: boolean): number {
  const before = near - gap - PAD;
  const after = limit - PAD - (far + gap);
  const fitsBefore = size <= before;
  const fitsAfter = size <= after;
  let goBefore: boolean;
  if (preferBefore) goBefore = fitsBefore || !fitsAfter;
  else goBefore = !fitsAfter && fitsBefore;
  if (!fitsBefore && !fitsAfter) goBefore = before > after;
  return goBefore ? Math.max(PAD, near - gap - size) : far + gap;
}

export function clamp_axis(pos: number, size: number, limit: number): number {
  const hi = limit - PAD - size;
  return hi < PAD ? PAD : Math.min(Math.max(pos, PAD), hi);
}
