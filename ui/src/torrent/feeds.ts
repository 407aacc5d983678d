// Torrent feeds as the interface reads them: recognising a feed address,
// reading it, the items that can be opened, and telling a newer upload of
// the same release.
import { invoke } from '../native';
import { t } from '../i18n/locale';
import { TorrentPrefsStore } from './prefs';

export interface FeedItem {
  title: string;
  info_hash: string | null;
  magnet: string | null;
  torrent_url: string | null;
  size: number | null;
  published: number | null;
}
export interface Feed {
  title: string | null;
  items: FeedItem[];
}
export interface FeedRef {
  url: string;
  item: string;
}

// Torznab answers (an indexer manager's "/torznab/api" links) are feeds too.
const FEED_WORD = /(^|[/._?=&-])(rss|atom|feeds?|torznab)(?=$|[/._?=&-])/;

export function isFeedUrl(text: string): boolean {
  const s = text.trim();
  if (!/^https?:\/\//i.test(s)) return false;
  let u: URL;
  try {
    u = new URL(s);
  } catch {
    return false;
  }
  // The ".xml" test is on the path as written, the words on its lower case.
  const raw = s.replace(/^https?:\/\/[^/?#]*/i, '').split(/[?#]/, 1)[0] ?? '';
  return FEED_WORD.test((u.pathname + u.search).toLowerCase()) || raw.endsWith('.xml');
}

export function isTorrentLink(text: string): boolean {
  const s = text.trim();
  return /^magnet:/i.test(s) || /\.torrent(?=$|[?#])/i.test(s);
}

export function hasOpenable(item: FeedItem): boolean {
  return !!(item.info_hash || item.magnet || item.torrent_url);
}

export function sortFeedItems(items: readonly FeedItem[]): FeedItem[] {
  return items
    .map((item, i) => ({ item, i }))
    .sort((a, b) => (b.item.published ?? 0) - (a.item.published ?? 0) || a.i - b.i)
    .map((x) => x.item);
}

export function seriesKey(title: string): string {
  return title
    .toLowerCase()
    .replace(/\d+\s*[-–—~]\s*\d+(?:\s*(?:из|of|\/)\s*\d+)?/g, ' # ')
    .replace(/\d+\s*(?:из|of)\s*\d+/g, ' # ')
    .split(/[^\p{L}\p{N}#]+/u)
    .filter((p) => p !== '')
    .join(' ');
}

export function findFeedUpdate(items: readonly FeedItem[], infoHash: string, itemTitle: string): FeedItem | null {
  const key = seriesKey(itemTitle);
  let best: FeedItem | null = null;
  for (const it of items) {
    if (!hasOpenable(it) || seriesKey(it.title) !== key) continue;
    const other = it.info_hash ? it.info_hash.toLowerCase() !== infoHash.toLowerCase() : it.title !== itemTitle;
    if (!other) continue;
    if (!best || (it.published ?? 0) >= (best.published ?? 0)) best = it;
  }
  return best;
}

export function findFeedItemByHash(items: readonly FeedItem[], infoHash: string): FeedItem | null {
  const h = infoHash.toLowerCase();
  return items.find((i) => i.info_hash?.toLowerCase() === h) ?? null;
}

export function readFeed(url: string): Promise<Feed> {
  return invoke('feed_read', { url, proxy: TorrentPrefsStore.value.proxy });
}

function magnet_of(hash: string, name: string | null | undefined): string {
  const dn = name ? `&dn=${encodeURIComponent(name)}` : '';
  return `magnet:?xt=urn:btih:${hash}${dn}`;
}

export async function resolveFeedItem(item: FeedItem): Promise<{ magnet: string; infoHash: string }> {
  if (item.torrent_url) {
    try {
      const got = await invoke('feed_torrent', {
        url: item.torrent_url,
        proxy: TorrentPrefsStore.value.proxy,
      });
      return { magnet: magnet_of(got.info_hash, got.name ?? item.title), infoHash: got.info_hash };
    } catch (err) {
      if (!item.magnet && !item.info_hash) throw err;
      console.warn('[feed] .torrent download failed, falling back:', err);
    }
  }
  const m = item.magnet ? /xt=urn:btih:([0-9a-f]{40})/i.exec(item.magnet) : null;
  if (item.magnet && m) return { magnet: item.magnet, infoHash: m[1]!.toLowerCase() };
  if (item.info_hash) return { magnet: magnet_of(item.info_hash, item.title), infoHash: item.info_hash.toLowerCase() };
  throw 'feed_item_empty';
}

export function feedErrorText(err: unknown): string {
  const text = typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
  if (text.includes('not_torrent')) return t('feed.not_torrent');
  if (text.includes('feed_item_empty')) return t('feed.empty');
  const http = /http_(\d+)/.exec(text);
  if (http) return t('feed.http', { status: http[1]! });
  return t('feed.failed', { reason: text });
}
