// The link dialog's store: the dialog, the torrent being picked, the feed
// flows, the start screen's torrent rows and the update dialog share it.
import { computed, signal } from '@preact/signals';
import { LinkDialogStore as PlayerLinkState } from '../player/stores';
import { TorrentStore, type TorrentAdded } from './store';
import type { Feed, FeedItem } from './feeds';
import type { TorrentRecord, TorrentRow } from './records';

export const PEERLESS_ADVICE_MS = 20_000;

export const LinkDialogStore = {
  linkOpen: signal(false),
  box: {
    value: signal(''),
    failed: signal(false),
    // yt-dlp's words about the link that failed, when it gave any.
    ytdlpSaid: signal<string | null>(null),
    torrentError: signal<string | null>(null),
    recent: signal<string[]>([]),
    titles: signal<Record<string, string>>({}),
    inputEl: null as HTMLInputElement | null,
  },
  lastLink: signal(''),
  attempting: signal(''),
  // Shared with the player page, which waits for a link that is loading.
  busy: PlayerLinkState.busy,
  ytdlpBusy: PlayerLinkState.ytdlpBusy,
  ytdlpPct: PlayerLinkState.ytdlpPct,
  pick: signal<TorrentAdded | null>(null),
  resolvedTitle: signal<string | null>(null),
  // Re-read by the advice below once a second.
  now: signal(Date.now()),
  // feeds
  feedBusy: signal(false),
  feedPick: signal<{ url: string; feed: Feed; items: FeedItem[] } | null>(null),
  feedChecking: signal<string | null>(null),
  // torrent rows
  rows: signal<TorrentRow[]>([]),
  rowBusy: signal<string | null>(null),
  rowOpening: signal<string | null>(null),
  // the update dialog
  updateFor: signal<TorrentRecord | null>(null),
  updateValue: signal(''),
  updateBusy: signal(false),
  updateError: signal<string | null>(null),
  updateNote: signal<string | null>(null),
  updateSuggested: signal(false),
  updateFeedItem: signal<string | null>(null),
  // A recent torrent re-opens behind the busy overlay.
  reopening: signal(false),
};

export function swarm_advice(now: number): string | null {
  const st = TorrentStore.status.value;
  const since = TorrentStore.peerlessSince.value;
  if (!st || st.state !== 'live' || st.peers !== 0 || since === 0) return null;
  // A peer reached before shows that the network lets torrents through:
  // what is missing is a peer with the part, not the route.
  if (TorrentStore.peersReached.value) return 'torrent.no_one_has';
  if (now - since < PEERLESS_ADVICE_MS) return null;
  return st.peers_seen > 0 ? 'torrent.connecting_hint' : 'torrent.no_peers_hint';
}

export const swarmAdvice = computed(() => swarm_advice(LinkDialogStore.now.value));
