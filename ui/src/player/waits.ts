// Waits other parts of the page use: for mpv's next playback restart or
// time-pos change, each cut short by a deadline.
const restartWaiters = new Set<() => void>();
const timePosWaiters = new Set<() => void>();

// A wait of `ms` that any of `waiters` being called cuts short.
function cut_short_wait(waiters: Set<() => void>, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(t);
      waiters.delete(done);
      resolve();
    };
    const t = setTimeout(done, ms);
    waiters.add(done);
  });
}

export const sleep_until_restart = (ms: number) => cut_short_wait(restartWaiters, ms);
export const wait_time_pos_change = (ms: number) => cut_short_wait(timePosWaiters, ms);

// Page start-up calls it on mpv's playback-restart.
export function playback_restarted(): void {
  for (const w of [...restartWaiters]) w();
}

// The properties call it on every time-pos change.
export function time_pos_changed(): void {
  for (const w of [...timePosWaiters]) w();
}
