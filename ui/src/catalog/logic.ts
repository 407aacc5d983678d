// The catalog's pure rules: filters and orders of releases, quality tags,
// sizes, poster addresses, error messages and the latest-request guard.
import { t } from '../i18n/locale';
import type { CatalogRelease, Floor, ReleaseSort } from './types';

export function release_visible(r: CatalogRelease, floor: Floor, hideDead: boolean): boolean {
  return (floor === 0 || r.quality >= floor) && (!hideDead || r.seeders > 0);
}

export function sort_releases(list: CatalogRelease[], sort: ReleaseSort): CatalogRelease[] {
  if (sort === 'quality') return list;
  const out = [...list];
  if (sort === 'seeders') out.sort((a, b) => b.seeders - a.seeders || b.quality - a.quality || b.size - a.size);
  else out.sort((a, b) => Number(b.seeders > 0) - Number(a.seeders > 0) || b.size - a.size || b.seeders - a.seeders);
  return out;
}

export function quality_tags(r: CatalogRelease): string[] {
  const tags: string[] = [];
  if (r.quality > 0) tags.push(r.quality >= 2160 ? '4K' : `${r.quality}p`);
  const v = r.video_type.toLowerCase();
  if (v === 'hdr') tags.push('HDR');
  else if (v === 'dv') tags.push('DV');
  return tags;
}

const GIB = 1073741824;
const MIB = 1048576;

export function size_text(bytes: number): string {
  if (bytes >= GIB) return t('catalog.size_gb', { value: (bytes / GIB).toFixed(2) });
  return t('catalog.size_mb', { value: Math.round(bytes / MIB) });
}

export function voices_text(voices: string[]): string {
  if (voices.length <= 3) return voices.join(', ');
  return `${voices.slice(0, 3).join(', ')} +${voices.length - 3}`;
}

// Tested in this order; the first that matches decides.
const ERRORS: [string, string][] = [
  ['no_indexer', 'catalog.no_indexer'],
  ['bad_indexer', 'catalog.bad_indexer'],
  ['indexer_key', 'catalog.key_refused'],
  ['indexer_not_found', 'catalog.indexer_not_found'],
  ['indexer_unreachable', 'catalog.unreachable'],
  ['no_proxy', 'catalog.no_proxy'],
  ['insecure_proxy', 'catalog.insecure_proxy'],
  ['bad_proxy', 'catalog.bad_proxy'],
  ['http_', 'catalog.unreachable'],
];

export function error_key(error: unknown): string {
  const text = String(error);
  for (const [part, key] of ERRORS) if (text.includes(part)) return key;
  return 'catalog.failed';
}

export function error_message(error: unknown): string {
  return t(error_key(error));
}

// Each request takes a ticket; an answer whose ticket is no longer the
// newest is dropped.
export function latest_guard(): { take(): number; stale(ticket: number): boolean } {
  let newest = 0;
  return {
    take: () => ++newest,
    stale: (ticket) => ticket !== newest,
  };
}

// A trimmed address without its trailing slashes.
export function clean_address(text: string): string {
  return text.trim().replace(/\/+$/, '');
}

// True when the address sends its key in the clear over the network: plain
// http to a host that is not this machine.
export function insecure_address(address: string): boolean {
  let u: URL;
  try {
    u = new URL(address.trim());
  } catch {
    return false;
  }
  if (u.protocol !== 'http:') return false;
  const host = u.hostname.toLowerCase();
  return !(host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host));
}
