// The catalog's state and flows: preferences in local storage, the commands
// called in order, late answers dropped, releases filtered and sorted for
// display, and the start of a chosen release.
import { computed, effect, signal } from '@preact/signals';
import { invoke } from '../native';
import { current, t } from '../i18n/locale';
import { neighbourSheets } from '../page_state/links';
import { open_settings_at, UiStore } from '../page_state/ui_store';
import { LinkDialogStore } from '../player/stores';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { clean_address, error_message, latest_guard, release_visible, sort_releases } from './logic';
import type {
  CatalogConfig,
  CatalogDetails,
  CatalogItem,
  CatalogRelease,
  FetchedTorrent,
  Floor,
  Phase,
  ReleaseSort,
  TorrentOrigin,
} from './types';

// The maker's services; the proxy and the indexer are settings.
export const DEFAULT_PROXY = 'https://meta.halvane.app';
export const CONFIG_URL = 'https://update.halvane.app/catalog.json';
export const IMAGE_CDN = 'https://image.tmdb.org/t/p';
export const POSTER_SIZE = 'w342';
export const CDN_FAILURES = 3;
export const INDEXER_PLACEHOLDER = 'http://127.0.0.1:9117/api/v2.0/indexers/all/results/torznab';

const KEYS = {
  enabled: 'halvane.catalog',
  proxy: 'halvane.tmdb',
  cdn: 'halvane.tmdbCdn',
  indexer: 'halvane.indexer',
  oldKey: 'halvane.indexerApiKey',
  sort: 'halvane.releaseSort',
  floor: 'halvane.releaseFloor',
  hideDead: 'halvane.releaseHideDead',
};

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    // A blocked storage only costs the choice at the next start.
  }
}

function stored_sort(): ReleaseSort {
  const v = read(KEYS.sort);
  return v === 'seeders' || v === 'size' ? v : 'quality';
}

function stored_floor(): Floor {
  const v = Number(read(KEYS.floor));
  return v === 720 || v === 1080 || v === 2160 ? v : 0;
}

export type Picked = CatalogItem | CatalogDetails;

const titles = latest_guard();
const releaseGuard = latest_guard();

export const CatalogStore = {
  enabled: signal(read(KEYS.enabled) !== 'off'),
  open: neighbourSheets.catalog,
  hasMeta: signal(true),
  cdnDirect: signal(read(KEYS.cdn) !== 'blocked'),
  suggested: signal(''),
  ownIndexer: signal(read(KEYS.indexer) ?? ''),
  proxyText: signal(read(KEYS.proxy) ?? ''),
  suppressed: signal(false),
  suppressedNotice: signal(''),
  query: signal(''),
  results: signal<CatalogItem[]>([]),
  trending: signal<CatalogItem[]>([]),
  phase: signal<Phase>('idle'),
  error: signal<string | null>(null),
  picked: signal<Picked | null>(null),
  season: signal<number | null>(null),
  releases: signal<CatalogRelease[]>([]),
  releasePhase: signal<Phase>('idle'),
  releaseError: signal<string | null>(null),
  starting: signal<string | null>(null),
  checking: signal<string | null>(null),
  sort: signal<ReleaseSort>(stored_sort()),
  floor: signal<Floor>(stored_floor()),
  hideDead: signal(read(KEYS.hideDead) === 'on'),
};

const S = CatalogStore;

export const hasIndexer = computed(() => S.ownIndexer.value !== '' || S.suggested.value !== '');
export const visibleReleases = computed(() =>
  S.releases.value.filter((r) => release_visible(r, S.floor.value, S.hideDead.value)),
);
export const filteredOut = computed(() => S.releases.value.length - visibleReleases.value.length);
export const shown = computed(() => (S.query.value.trim() === '' ? S.trending.value : S.results.value));
export const sortedReleases = computed(() => sort_releases(visibleReleases.value, S.sort.value));

export function proxy(): string {
  return clean_address(S.proxyText.value) || DEFAULT_PROXY;
}

function indexer_base(): string {
  return S.ownIndexer.value !== '' ? S.ownIndexer.value : S.suggested.value;
}

// The key is the user's and goes only to the user's own indexer, never to
// a suggested one.
async function indexer_key(): Promise<string> {
  if (S.ownIndexer.value === '') return '';
  const old = read(KEYS.oldKey);
  if (old !== null) {
    write(KEYS.oldKey, null);
    if (old.trim() !== '') await set_key(old);
  }
  try {
    return await invoke('catalog_indexer_key');
  } catch (err) {
    console.warn('catalog: reading the indexer key failed:', err);
    return '';
  }
}

export async function open_catalog(): Promise<void> {
  S.open.value = true;
  S.picked.value = null;
  S.releases.value = [];
  S.releasePhase.value = 'idle';
  if (S.trending.value.length === 0 && S.query.value.trim() === '') S.phase.value = 'loading';
  let config: CatalogConfig = { indexer: '', disabled: false, notice: '' };
  try {
    config = await invoke('catalog_config', { url: CONFIG_URL });
  } catch (err) {
    console.warn('catalog: configuration failed:', err);
  }
  S.suggested.value = config.indexer;
  S.suppressed.value = config.disabled;
  S.suppressedNotice.value = config.notice;
  try {
    S.hasMeta.value = await invoke('catalog_ready', { proxy: proxy() });
  } catch {
    S.hasMeta.value = false;
  }
  if (!S.hasMeta.value || S.trending.value.length > 0) {
    S.phase.value = 'ready';
    return;
  }
  const ticket = titles.take();
  S.phase.value = 'loading';
  try {
    const list = await invoke('catalog_trending', { proxy: proxy(), locale: current() });
    if (titles.stale(ticket)) return;
    S.trending.value = list;
    S.phase.value = 'ready';
  } catch (err) {
    if (titles.stale(ticket)) return;
    S.phase.value = 'failed';
    S.error.value = error_message(err);
  }
}

export function close_catalog(): void {
  S.open.value = false;
}

export async function search(): Promise<void> {
  const q = S.query.value.trim();
  if (q === '') {
    titles.take();
    S.results.value = [];
    S.phase.value = S.trending.value.length > 0 ? 'ready' : 'idle';
    return;
  }
  if (!S.hasMeta.value) {
    await release_search(q, q, null, null);
    return;
  }
  const ticket = titles.take();
  S.phase.value = 'loading';
  S.error.value = null;
  try {
    const list = await invoke('catalog_search', { proxy: proxy(), query: q, locale: current() });
    if (titles.stale(ticket)) return;
    S.results.value = list;
    S.phase.value = 'ready';
  } catch (err) {
    if (titles.stale(ticket)) return;
    S.phase.value = 'failed';
    S.error.value = error_message(err);
  }
}

export async function pick(item: CatalogItem): Promise<void> {
  const ticket = titles.take();
  S.picked.value = { ...item, seasons: [], runtime: null, genres: [] };
  S.releases.value = [];
  S.releasePhase.value = 'loading';
  try {
    const d = await invoke('catalog_details', { proxy: proxy(), kind: item.kind, id: item.id, locale: current() });
    if (titles.stale(ticket)) return;
    S.picked.value = d;
    S.season.value = d.seasons[0] ?? null;
  } catch (err) {
    if (titles.stale(ticket)) return;
    console.warn('catalog: details failed:', err);
    S.season.value = null;
  }
  const p = S.picked.value;
  await release_search(p?.title ?? item.title, p?.original_title ?? item.original_title, p?.year ?? item.year, S.season.value);
}

export async function choose_season(n: number): Promise<void> {
  const p = S.picked.value;
  if (!p) return;
  S.season.value = n;
  await release_search(p.title, p.original_title, p.year, n);
}

export function back(): void {
  titles.take();
  releaseGuard.take();
  S.picked.value = null;
  S.releases.value = [];
  S.season.value = null;
  S.releasePhase.value = 'idle';
}

// Escape: from a title back to the list, from the list out of the catalog.
export function catalog_escape(): void {
  if (S.picked.value) back();
  else close_catalog();
}

export async function retry(): Promise<void> {
  const p = S.picked.value;
  if (p) {
    await release_search(p.title, p.original_title, p.year, S.season.value);
    return;
  }
  const q = S.query.value.trim();
  if (!S.hasMeta.value && q !== '') await release_search(q, q, null, null);
}

async function release_search(title: string, original: string, year: number | null, season: number | null): Promise<void> {
  const ticket = releaseGuard.take();
  S.releaseError.value = null;
  if (!hasIndexer.value) {
    S.releases.value = [];
    S.releasePhase.value = 'idle';
    return;
  }
  S.releasePhase.value = 'loading';
  try {
    const key = await indexer_key();
    if (releaseGuard.stale(ticket)) return;
    const list = await invoke('catalog_releases', {
      base: indexer_base(),
      key,
      title,
      originalTitle: original,
      year,
      season,
    });
    if (releaseGuard.stale(ticket)) return;
    S.releases.value = list;
    S.releasePhase.value = 'ready';
  } catch (err) {
    if (releaseGuard.stale(ticket)) return;
    S.releases.value = [];
    S.releasePhase.value = 'failed';
    S.releaseError.value = error_message(err);
  }
}

export function set_sort(v: ReleaseSort): void {
  S.sort.value = v;
  write(KEYS.sort, v === 'quality' ? null : v);
}

export function set_floor(v: Floor): void {
  S.floor.value = v;
  write(KEYS.floor, v === 0 ? null : String(v));
}

export function set_hide_dead(on: boolean): void {
  S.hideDead.value = on;
  write(KEYS.hideDead, on ? 'on' : null);
}

// ---- posters ----
let cdnFailures = 0;

export function poster_url(path: string | null): string | null {
  if (!path) return null;
  return S.cdnDirect.value ? `${IMAGE_CDN}/${POSTER_SIZE}${path}` : `${proxy()}/img/${POSTER_SIZE}${path}`;
}

export function poster_loaded(): void {
  cdnFailures = 0;
}

export function poster_failed(): void {
  if (!S.cdnDirect.value) return;
  cdnFailures += 1;
  if (cdnFailures >= CDN_FAILURES) {
    S.cdnDirect.value = false;
    write(KEYS.cdn, 'blocked');
  }
}

// ---- starting a release ----

// Where a chosen release goes to play: the link dialog's torrent flow,
// handed in by the page at its start.
export interface CatalogPorts {
  playRelease(source: string, origin: TorrentOrigin): Promise<void>;
}

export const catalog_hooks = {} as CatalogPorts;

export function wire_catalog(ports: CatalogPorts): void {
  Object.assign(catalog_hooks, ports);
}

// The settings action: the catalog's preferences live on the settings
// dialog's torrents tab; closing them comes back to the catalog as it was.
export function open_catalog_settings(): void {
  close_catalog();
  open_settings_at('torrents');
  const settings = UiStore.settings;
  let done = false;
  const stop = effect(() => {
    if (done || settings.value) return;
    done = true;
    S.open.value = true;
    queueMicrotask(() => stop());
  });
}

export async function release_source(r: CatalogRelease): Promise<string> {
  let source: string | null = null;
  if (r.torrent) {
    try {
      const f = await invoke('catalog_torrent', { url: r.torrent });
      if (f.magnet) source = f.magnet;
      else if (f.info_hash) source = `magnet:?xt=urn:btih:${f.info_hash}&dn=${encodeURIComponent(f.name || r.title)}`;
    } catch (err) {
      if (!r.magnet) throw err;
      console.warn('[catalog] .torrent download failed, using the magnet:', err);
    }
  }
  if (source === null) source = r.magnet || null;
  if (source === null) throw 'no_source';
  return source;
}

export async function start_release(r: CatalogRelease): Promise<void> {
  if (S.starting.value !== null) return;
  S.starting.value = r.magnet || r.torrent;
  try {
    let source: string;
    try {
      source = await release_source(r);
    } catch (err) {
      toast(t('catalog.torrent_failed'), { sub: error_message(err) });
      return;
    }
    const p = S.picked.value;
    const q = S.query.value.trim();
    const origin: TorrentOrigin = {
      url: r.url,
      title: p?.title ?? q,
      original: p?.original_title ?? q,
      year: p?.year ?? null,
      season: S.season.value,
      quality: r.quality,
      release: r.title,
    };
    close_catalog();
    LinkDialogStore.busy.value = true;
    try {
      await catalog_hooks.playRelease(source, origin);
    } catch (err) {
      console.error('catalog: starting the release failed:', err);
      toast(t('catalog.torrent_failed'), { sub: String(err) });
    }
  } finally {
    S.starting.value = null;
    if (!PlayerStore.hasFile.value) LinkDialogStore.busy.value = false;
  }
}

// ---- the update check of a kept torrent ----
export interface KeptTorrent {
  infoHash: string;
  origin: TorrentOrigin | null;
}

export type UpdateOutcome =
  | { kind: 'found'; source: string; release: CatalogRelease }
  | { kind: 'none' }
  | { kind: 'manual' }
  | { kind: 'failed'; error: string }
  | { kind: 'busy' };

export async function find_update(torrent: KeptTorrent): Promise<UpdateOutcome> {
  if (S.checking.value !== null) return { kind: 'busy' };
  S.checking.value = torrent.infoHash;
  try {
    const o = torrent.origin;
    if (!o) return { kind: 'manual' };
    const found = await invoke('catalog_find_update', {
      base: indexer_base(),
      key: await indexer_key(),
      title: o.title,
      originalTitle: o.original,
      year: o.year,
      season: o.season,
      knownUrl: o.url,
      knownName: o.release,
      knownQuality: o.quality,
      knownHash: torrent.infoHash,
    });
    if (!found) return { kind: 'none' };
    return { kind: 'found', source: await release_source(found), release: found };
  } catch (err) {
    return { kind: 'failed', error: String(err) };
  } finally {
    S.checking.value = null;
  }
}

// ---- settings ----
export function set_enabled(on: boolean): void {
  S.enabled.value = on;
  write(KEYS.enabled, on ? null : 'off');
  if (!on) close_catalog();
}

export function set_proxy(text: string): void {
  const v = clean_address(text);
  S.proxyText.value = v;
  write(KEYS.proxy, v === '' ? null : v);
}

export function set_indexer(text: string): void {
  const v = clean_address(text);
  S.ownIndexer.value = v;
  write(KEYS.indexer, v === '' ? null : v);
}

// Kept by the native side in the system's secret store, or without one in a
// file only the user can read; an empty key forgets the kept one. Where it
// went: null for the store, the file's path, or false when it was not kept.
export async function set_key(text: string): Promise<string | null | false> {
  try {
    const file = await invoke('catalog_indexer_key_set', { key: text.trim() });
    return typeof file === 'string' && file !== '' ? file : null;
  } catch (err) {
    console.warn('catalog: keeping the indexer key failed:', err);
    return false;
  }
}

export async function has_key(): Promise<boolean> {
  try {
    return (await invoke('catalog_indexer_key')) !== '';
  } catch {
    return false;
  }
}
