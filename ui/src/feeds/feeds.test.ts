import { vi } from 'vitest';

vi.mock('../native', () => import('../native/double'));

import { answers, cmds, reset_double } from '../native/double';
import { set } from '../i18n/locale';
import { HistoryStore } from '../history/prefs';
import { LinkDialogStore } from '../torrent/dialog_state';
import { magnet_from_hash, to_row, torrent_history_list, torrent_history_record } from '../torrent/history';
import { reset_torrent_store, TorrentStore } from '../torrent/store';
import { feedErrorText, findFeedUpdate, isFeedUrl, resolveFeedItem, seriesKey, sortFeedItems, type FeedItem } from '../torrent/feeds';
import '../link/flows';
import { checkFeedsInBackground, FEED_RECHECK, openFeedItem, openFeedUrl, reset_feed_state } from './flows';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const H1 = '1'.repeat(40);
const H2 = '2'.repeat(40);
const item = (title: string, extra: Partial<FeedItem> = {}): FeedItem => ({
  title,
  info_hash: null,
  magnet: null,
  torrent_url: null,
  size: null,
  published: null,
  ...extra,
});

beforeEach(() => {
  localStorage.clear();
  reset_double();
  HistoryStore.prefs.value = { enabled: true, excluded: [] };
  reset_torrent_store();
  reset_feed_state();
  LinkDialogStore.feedPick.value = null;
  LinkDialogStore.box.torrentError.value = null;
  LinkDialogStore.feedBusy.value = false;
  set('en');
});

describe('feed addresses', () => {
  it.each([
    ['https://x.org/rss.php?id=5', true],
    ['https://x.org/feeds/show', true],
    ['https://x.org/list.xml', true],
    ['https://x.org/a?format=atom', true],
    ['http://127.0.0.1:9117/api/v2.0/indexers/x/results/torznab/api?t=search&q=a', true],
    ['https://x.org/rssfeed', false],
    ['https://x.org/news', false],
    ['https://x.org/list.XML', false],
    ['https://rss.x.org/news', false],
    ['https://x.org/feedback', false],
    ['magnet:?xt=urn:btih:1', false],
  ])('%s is a feed: %s', (u, want) => expect(isFeedUrl(u)).toBe(want));
});

describe('items', () => {
  it('key uploads of one release alike', () => {
    expect(seriesKey('Show S01 1-8 of 12 1080p')).toBe('show s01 # 1080p');
    expect(seriesKey('Show S01 1–9 из 12 1080p')).toBe('show s01 # 1080p');
    expect(seriesKey('Show E05 1080p')).toBe('show e05 1080p');
  });

  it('sort newest first, keeping the feed order on equal dates', () => {
    const a = item('a', { published: 5 });
    const b = item('b');
    const c = item('c', { published: 5 });
    expect(sortFeedItems([b, a, c]).map((i) => i.title)).toEqual(['a', 'c', 'b']);
  });

  it('find the newer upload', () => {
    const older = item('Show S01 1-8 of 12', { info_hash: H1, published: 1 });
    const newer = item('Show S01 1-9 of 12', { info_hash: H2, published: 2 });
    const other = item('Other S01 1-9 of 12', { info_hash: '3'.repeat(40), published: 3 });
    expect(findFeedUpdate([older, newer, other], H1, older.title)).toBe(newer);
    expect(findFeedUpdate([older], H1, older.title)).toBeNull();
  });

  it('fall back to the magnet when the .torrent is a login page', async () => {
    answers.feed_torrent = () => {
      throw 'not_torrent';
    };
    const m = `magnet:?xt=urn:btih:${H1.toUpperCase()}&dn=x`;
    expect(await resolveFeedItem(item('x', { torrent_url: 'https://t/x.torrent', magnet: m }))).toEqual({ magnet: m, infoHash: H1 });
    await expect(resolveFeedItem(item('x', { torrent_url: 'https://t/x.torrent' }))).rejects.toBe('not_torrent');
    await expect(resolveFeedItem(item('x'))).rejects.toBe('feed_item_empty');
    expect(feedErrorText('http_503')).toBe('The site did not return the feed (error 503).');
  });
});

describe('flows', () => {
  it('opens a feed with several items in the picker, and one item at once', async () => {
    answers.feed_read = () => ({ title: 'T', items: [item('a', { info_hash: H1, published: 1 }), item('b', { info_hash: H2, published: 2 }), item('none')] });
    await openFeedUrl('https://x/rss');
    expect(LinkDialogStore.feedPick.value?.items.map((i) => i.title)).toEqual(['b', 'a']);
    expect(cmds('feed_read')[0]).toEqual({ url: 'https://x/rss', proxy: '' });
    answers.feed_read = () => ({ title: null, items: [item('none')] });
    await openFeedUrl('https://x/rss');
    expect(LinkDialogStore.box.torrentError.value).toBe('This RSS feed has nothing that can be opened: no magnet links and no torrent files.');
  });

  it('remembers which feed a torrent came from', async () => {
    answers.torrent_add = () => ({ info_hash: H1, name: 'Show', trackers: [], files: [] });
    await openFeedItem('https://x/rss', item('Show S01 1-8 of 12', { info_hash: H1 }));
    expect(torrent_history_list()[H1]!.feed).toEqual({ url: 'https://x/rss', item: 'Show S01 1-8 of 12' });
  });

  it('marks a newer upload on re-check, once per interval', async () => {
    torrent_history_record({ info_hash: H1, name: 'Show', trackers: [], files: [] }, magnet_from_hash(H1));
    const { torrent_history_set_feed } = await import('../torrent/history');
    torrent_history_set_feed(H1, { url: 'https://x/rss', item: 'Show S01 1-8 of 12' });
    const rows = [to_row({ folder: 'f', path: '/f', info_hash: H1, size: 1, name: null }, torrent_history_list())];
    answers.feed_read = () => ({
      title: 'T',
      items: [item('Show S01 1-8 of 12', { info_hash: H1, published: 1 }), item('Show S01 1-9 of 12', { info_hash: H2, published: 2 })],
    });
    let now = 1_000_000;
    await checkFeedsInBackground(rows, () => now);
    expect(TorrentStore.feedUpdates.value[H1]?.title).toBe('Show S01 1-9 of 12');
    now += FEED_RECHECK.ms - 1;
    await checkFeedsInBackground(rows, () => now);
    expect(cmds('feed_read')).toHaveLength(1);
    now += 1;
    await checkFeedsInBackground(rows, () => now);
    expect(cmds('feed_read')).toHaveLength(2);
  });
});
