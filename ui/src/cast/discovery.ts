// Discovery while the cast menu is open: both searches started, both device
// lists polled every 800 ms, Chromecast discovery restarted after a run of
// empty polls, and the addresses found remembered as hints for next time.
import { native } from './commands';
import { remember_hosts } from './logic';
import { build_plan } from './plan';
import { CastStore, load_hosts, store_hosts } from './store';
import { report_unexpected, unexpected } from '../player/unexpected';

export const POLL_MS = 800;
export const SWEEP_MS = 4500;
export const EMPTY_POLLS_BEFORE_RESTART = 9;

let timer: ReturnType<typeof setInterval> | null = null;
let sweepTimer: ReturnType<typeof setTimeout> | null = null;
let emptyPolls = 0;
// the generation whose round is waiting, if any
let inFlight: number | null = null;
let generation = 0;

function hints(): string[] {
  return load_hosts();
}

export function cast_discovery_start(): void {
  if (CastStore.discovering.value) return;
  CastStore.discovering.value = true;
  emptyPolls = 0;
  CastStore.rebuilds.value = 0;
  const gen = ++generation;
  const h = hints();
  native.cast_discover_start(h).catch((err: unknown) => {
    report_unexpected('cast_discover_start', err);
    if (gen === generation) CastStore.discovering.value = false;
  });
  native.dlna_discover_start(h).catch(unexpected('dlna_discover_start'));
  CastStore.dlnaSweeping.value = true;
  sweepTimer = setTimeout(() => {
    sweepTimer = null;
    CastStore.dlnaSweeping.value = false;
  }, SWEEP_MS);
  void build_plan();
  void poll(gen);
  timer = setInterval(() => void poll(gen), POLL_MS);
}

// A round never starts while the previous one still waits, so an older
// answer cannot overwrite a newer one.
async function poll(gen: number): Promise<void> {
  if (inFlight === gen || gen !== generation) return;
  inFlight = gen;
  try {
    const [cast, dlna] = await Promise.all([
      native.cast_devices().catch(unexpected('cast/discovery: native.cast_devices', [])),
      native.dlna_devices().catch(unexpected('cast/discovery: native.dlna_devices', [])),
    ]);
    if (gen !== generation) return;
    const castList = Array.isArray(cast) ? cast : [];
    const dlnaList = Array.isArray(dlna) ? dlna : [];
    CastStore.devices.value = castList;
    CastStore.dlnaDevices.value = dlnaList;
    const ips = [...castList.map((d) => d.ip), ...dlnaList.map((d) => d.ip)];
    if (ips.length) {
      const stored = load_hosts();
      const next = remember_hosts(stored, ips);
      if (JSON.stringify(next) !== JSON.stringify(stored)) store_hosts(next);
    }
    if (dlnaList.length) CastStore.dlnaSweeping.value = false;
    if (ips.length) emptyPolls = 0;
    else if (++emptyPolls >= EMPTY_POLLS_BEFORE_RESTART) {
      emptyPolls = 0;
      CastStore.rebuilds.value++;
      await native.cast_discover_stop().catch(unexpected('cast/discovery: native.cast_discover_stop'));
      await native.cast_discover_start(hints()).catch(unexpected('cast_discover_start'));
    }
    if (CastStore.plan.value?.streaming) await build_plan();
  } finally {
    if (inFlight === gen) inFlight = null;
  }
}

export function cast_discovery_stop(): void {
  generation++;
  if (timer) clearInterval(timer);
  timer = null;
  if (sweepTimer) clearTimeout(sweepTimer);
  sweepTimer = null;
  CastStore.discovering.value = false;
  CastStore.dlnaSweeping.value = false;
  native.cast_discover_stop().catch(unexpected('cast/discovery: native.cast_discover_stop'));
  native.dlna_discover_stop().catch(unexpected('cast/discovery: native.dlna_discover_stop'));
}
