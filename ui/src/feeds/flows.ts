// Feeds in the link dialog, the feed picker's choice, and watching the feeds
// of torrents on disk for newer uploads.
import { t } from '../i18n/locale';
import { toast } from '../player/toast';
import { LinkDialogStore as L } from '../torrent/dialog_state';
import { TorrentStore } from '../torrent/store';
import {
  refresh_rows,
  torrent_feed_mark_pending,
  torrent_history_list,
  torrent_history_set_feed,
  torrent_similar_record,
  type TorrentRecord,
  type TorrentRow,
} from '../torrent/history';
import {
  feedErrorText,
  findFeedItemByHash,
  findFeedUpdate,
  hasOpenable,
  readFeed,
  resolveFeedItem,
  sortFeedItems,
  type Feed,
  type FeedItem,
} from '../torrent/feeds';

export const FEED_RECHECK = { ms: 600_000 };

// The link dialog's own flows, which the page hands in at its start.
export interface FeedPorts {
  openLink(text: string): void;
  openTorrentSource(source: string, origin: 'feed'): Promise<void>;
  showDialog(): void;
  openUpdate(record: TorrentRecord, value: string, feedItem: string | null): void;
}

export const feedLinks = {} as FeedPorts;

export function wire_feeds(ports: FeedPorts): void {
  Object.assign(feedLinks, ports);
}

const lastChecked = new Map<string, number>();

function set_updates(patch: (u: Record<string, FeedItem>) => void): void {
  const next = { ...TorrentStore.feedUpdates.value };
  patch(next);
  TorrentStore.feedUpdates.value = next;
}

function show_error(text: string): void {
  L.box.torrentError.value = text;
  feedLinks.showDialog();
}

let feedSeq = 0;

// Closing the dialog while a feed is read gives the read up.
export function cancelFeedRead(): void {
  feedSeq++;
  L.feedBusy.value = false;
}

export async function openFeedUrl(url: string): Promise<void> {
  if (L.feedBusy.value) return;
  const mine = ++feedSeq;
  L.feedBusy.value = true;
  L.box.torrentError.value = null;
  L.box.failed.value = false;
  let feed: Feed;
  try {
    feed = await readFeed(url);
  } catch (err) {
    if (mine !== feedSeq) return;
    L.feedBusy.value = false;
    if (String(err).includes('not_feed')) feedLinks.openLink(url);
    else show_error(feedErrorText(err));
    return;
  }
  if (mine !== feedSeq) return;
  L.feedBusy.value = false;
  const items = sortFeedItems(feed.items.filter(hasOpenable));
  if (!items.length) return show_error(t('feed.empty'));
  if (items.length === 1) return openFeedItem(url, items[0]!);
  L.linkOpen.value = false;
  L.feedPick.value = { url, feed, items };
}

export async function openFeedItem(url: string, item: FeedItem): Promise<void> {
  L.feedPick.value = null;
  L.feedBusy.value = true;
  L.box.torrentError.value = null;
  let got: { magnet: string; infoHash: string };
  try {
    got = await resolveFeedItem(item);
  } catch (err) {
    show_error(feedErrorText(err));
    return;
  } finally {
    L.feedBusy.value = false;
  }
  torrent_feed_mark_pending(got.infoHash, { url, item: item.title });
  const known = Object.values(torrent_history_list());
  let entry: TorrentRecord | null =
    known.find(
      (e) =>
        e.feed?.url === url &&
        e.infoHash.toLowerCase() !== got.infoHash &&
        findFeedUpdate([item], e.infoHash, e.feed.item) === item,
    ) ?? null;
  const viaFeed = entry !== null;
  if (!entry) {
    const like = torrent_similar_record(got.magnet);
    if (like && like.feed?.url !== url) entry = like;
  }
  if (entry) {
    L.linkOpen.value = false;
    feedLinks.openUpdate(entry, got.magnet, viaFeed ? item.title : null);
    return;
  }
  await feedLinks.openTorrentSource(got.magnet, 'feed');
}

export function applyFeedUpdates(feed: Feed, entries: readonly TorrentRecord[]): void {
  set_updates((u) => {
    for (const e of entries) {
      if (!e.feed) continue;
      const found = findFeedUpdate(feed.items, e.infoHash, e.feed.item);
      if (found) u[e.infoHash] = found;
      else delete u[e.infoHash];
    }
  });
}

let passRunning = false;

export async function checkFeedsInBackground(rows: readonly TorrentRow[], now = () => Date.now()): Promise<void> {
  if (passRunning) return;
  passRunning = true;
  try {
    const byUrl = new Map<string, TorrentRecord[]>();
    for (const r of rows) {
      const e = r.known;
      if (!e?.feed) continue;
      const at = lastChecked.get(e.feed.url);
      if (at !== undefined && now() - at < FEED_RECHECK.ms) continue;
      byUrl.set(e.feed.url, [...(byUrl.get(e.feed.url) ?? []), e]);
    }
    for (const [url, entries] of byUrl) {
      lastChecked.set(url, now());
      let feed: Feed;
      try {
        feed = await readFeed(url);
      } catch (err) {
        console.warn('[feed] check failed:', url.split('?', 1)[0], err);
        continue;
      }
      applyFeedUpdates(feed, entries);
    }
  } finally {
    passRunning = false;
  }
}

export async function checkTorrentFeedNow(entry: TorrentRecord): Promise<void> {
  if (!entry.feed || L.feedChecking.value !== null) return;
  L.feedChecking.value = entry.infoHash;
  let open: { value: string; item: string | null } = { value: '', item: null };
  try {
    const feed = await readFeed(entry.feed.url);
    lastChecked.set(entry.feed.url, Date.now());
    applyFeedUpdates(feed, [entry]);
    const update = TorrentStore.feedUpdates.value[entry.infoHash];
    if (update) {
      const got = await resolveFeedItem(update);
      torrent_feed_mark_pending(got.infoHash, { url: entry.feed.url, item: update.title });
      open = { value: got.magnet, item: update.title };
    } else {
      toast(t('feed.update_none'));
    }
  } catch (err) {
    console.error('[feed] update check failed:', err);
    toast(t('feed.check_failed'));
  } finally {
    L.feedChecking.value = null;
  }
  feedLinks.openUpdate(entry, open.value, open.item);
}

export async function attachFeedToTorrent(entry: TorrentRecord, url: string): Promise<void> {
  L.updateBusy.value = true;
  L.updateError.value = null;
  L.updateNote.value = null;
  try {
    const feed = await readFeed(url);
    const title = findFeedItemByHash(feed.items, entry.infoHash)?.title ?? entry.feed?.item ?? null;
    if (title === null) {
      L.updateError.value = t('feed.not_this_torrent');
      return;
    }
    const ref = { url, item: title };
    torrent_history_set_feed(entry.infoHash, ref);
    L.updateFor.value = { ...entry, feed: ref };
    const update = findFeedUpdate(feed.items, entry.infoHash, title);
    lastChecked.set(url, Date.now());
    if (!update) {
      set_updates((u) => delete u[entry.infoHash]);
      L.updateValue.value = '';
      L.updateNote.value = t('feed.attached');
      await refresh_rows();
      return;
    }
    set_updates((u) => (u[entry.infoHash] = update));
    const got = await resolveFeedItem(update);
    torrent_feed_mark_pending(got.infoHash, { url, item: update.title });
    L.updateValue.value = got.magnet;
    L.updateSuggested.value = true;
    L.updateFeedItem.value = update.title;
    await refresh_rows();
  } catch (err) {
    L.updateError.value = String(err).includes('not_feed') ? t('feed.not_feed') : feedErrorText(err);
  } finally {
    L.updateBusy.value = false;
  }
}

// Tests start from fresh state.
export function reset_feed_state(): void {
  lastChecked.clear();
  passRunning = false;
}
