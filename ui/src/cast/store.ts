// CastStore: the page's one source of casting state. The fields the playback
// facade reads are the facade's own signals, so both always agree.
import { computed, signal } from '@preact/signals';
import { CastStore as Facade } from '../facade/remote';
import { merge_tvs, type Profile, type Profiles } from './logic';
import type { CastDeviceInfo, CastPlan, DeviceKind, DlnaDeviceInfo, Transport, TransportChoice, TvEntry } from './types';

function createCastStore() {
  const s = {
    devices: signal<CastDeviceInfo[]>([]),
    dlnaDevices: signal<DlnaDeviceInfo[]>([]),
    discovering: signal(false),
    plan: signal<CastPlan | null>(null),
    transport: signal<Transport>('cast'),
    profileRevision: signal(0),
    rebuilds: signal(0),
    dlnaSweeping: signal(false),
    notice: signal<string | null>(null),
    active: Facade.active,
    deviceName: signal<string | null>(null),
    kind: signal<DeviceKind | null>(null),
    state: signal('idle'),
    time: Facade.time,
    duration: Facade.duration,
    volume: Facade.volume,
    muted: Facade.muted,
    volumeKnown: signal(false),
    volumeFixed: signal(false),
  };
  const derived = {
    tvs: computed<TvEntry[]>(() => merge_tvs(s.devices.value, s.dlnaDevices.value)),
    volumeAdjustable: computed(() => s.volumeKnown.value && !s.volumeFixed.value),
    paused: computed(() => s.state.value === 'paused'),
    busy: computed(() => ['connecting', 'preparing', 'loading', 'buffering'].includes(s.state.value)),
    remote: computed(() => s.active.value && s.state.value !== 'connecting' && s.state.value !== 'preparing'),
  };
  return { ...s, ...derived };
}

export const CastStore = createCastStore();

// The facade keeps plain signals; these follow the store.
let feeding = false;
export function feed_facade(): () => void {
  if (feeding) return () => {};
  feeding = true;
  const stops = [
    CastStore.remote.subscribe((v) => (Facade.remote.value = v)),
    CastStore.paused.subscribe((v) => (Facade.paused.value = v)),
    CastStore.volumeAdjustable.subscribe((v) => (Facade.volumeAdjustable.value = v)),
    computed(() => (CastStore.active.value ? (CastStore.transport.value === 'cast' ? 'chromecast' : 'dlna') : null)).subscribe(
      (v) => (Facade.transport.value = v),
    ),
  ];
  return () => {
    feeding = false;
    stops.forEach((f) => f());
  };
}

function read_json(key: string): unknown {
  try {
    const raw = localStorage.getItem(key);
    return raw === null ? null : (JSON.parse(raw) as unknown);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch (err) {
    console.error('cast: storing ' + key + ' failed:', err);
  }
}

const CHOICES: readonly TransportChoice[] = ['auto', 'cast', 'dlna'];

export function load_profiles(): Profiles {
  const v = read_json('halvane.tv-devices');
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
  const out: Profiles = {};
  for (const [k, p] of Object.entries(v as Record<string, unknown>)) {
    const r = p as Partial<Profile> | null;
    if (r && typeof r === 'object' && CHOICES.includes(r.transport as TransportChoice)) {
      out[k] = { transport: r.transport as TransportChoice, name: String(r.name ?? ''), model: String(r.model ?? '') };
    }
  }
  return out;
}

export function save_profile(e: TvEntry, transport: TransportChoice): void {
  const all = load_profiles();
  all[e.key] = { transport, name: e.name, model: e.model };
  write('halvane.tv-devices', JSON.stringify(all));
  CastStore.profileRevision.value++;
}

export function load_hosts(): string[] {
  const v = read_json('halvane.tv-hosts');
  return Array.isArray(v) && v.every((x) => typeof x === 'string') ? (v as string[]) : [];
}

export function store_hosts(list: string[]): void {
  write('halvane.tv-hosts', JSON.stringify(list));
}

export function cast_mode_hls(): boolean {
  try {
    return localStorage.getItem('halvane.castMode') === 'hls';
  } catch {
    return false;
  }
}

export const CACHE_CAPS = [0, 5, 20, 50] as const;

export function cache_cap_gb(): number {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem('halvane.castCacheCap');
  } catch {
    raw = null;
  }
  const n = raw === null ? NaN : Number(raw);
  return (CACHE_CAPS as readonly number[]).includes(n) && raw!.trim() !== '' ? n : 20;
}

export const cacheCap = signal(cache_cap_gb());

export function set_cache_cap(gb: number): void {
  write('halvane.castCacheCap', String(gb));
  cacheCap.value = cache_cap_gb();
}

// Device and extension pairs where DLNA failed; they go over Chromecast until
// the page reloads.
export const dlnaFailures = new Set<string>();
