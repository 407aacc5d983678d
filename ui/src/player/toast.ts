// The OSD toast: one message at a time, gone 1,200 ms after the last one
// unless sticky.
import { signal } from '@preact/signals';

export interface Toast {
  text: string;
  sub?: string;
  progress?: number;
}

export const toastState = signal<{ toast: Toast | null; seq: number }>({ toast: null, seq: 0 });
let timer: ReturnType<typeof setTimeout> | undefined;

// `hold`: how long it stays (ms) when that is not the usual 1,200 ms, for a
// message that takes reading.
export function toast(
  text: string,
  opts: { sub?: string; progress?: number; sticky?: boolean; hold?: number } = {},
): number {
  const seq = toastState.value.seq + 1;
  toastState.value = { toast: { text, sub: opts.sub, progress: opts.progress }, seq };
  clearTimeout(timer);
  timer = undefined;
  if (!opts.sticky) timer = setTimeout(() => clear_toast(seq), opts.hold ?? 1200);
  return seq;
}

export function clear_toast(seq?: number): void {
  const cur = toastState.value;
  if (seq !== undefined && seq !== cur.seq) return;
  toastState.value = { toast: null, seq: cur.seq };
}
