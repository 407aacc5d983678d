// The link dialog and the torrent road while the page runs: the loading box,
// and the playing torrent file followed.
import { effect } from '@preact/signals';
import { PlayerStore } from '../player/store';
import { neighbourSheets } from '../page_state/links';
import { positionListeners } from '../history/positions';
import { FEED_RECHECK } from '../feeds/flows';
import { listen } from '../native';
import { vpn_notice_closed } from '../torrent/prefs';
import { forget_poster_id, note_progress, TorrentStore, torrent_watch } from '../torrent/store';
import { LinkDialogStore, swarmAdvice } from '../torrent/dialog_state';
import { LoadingStore, loading_wire } from '../loading/LoadingBox';
import { TorrentStore as PlayerTorrent } from '../player/stores';
import { parse_torrent_stream_url } from '../player/torrent_url';

export function link_screens_start(): () => void {
  positionListeners.add(forget_poster_id);
  const tick = setInterval(() => (LinkDialogStore.now.value = Date.now()), 1000);
  const stops = [
    loading_wire(),
    effect(() => {
      LoadingStore.advice.value = swarmAdvice.value;
    }),
    effect(() => {
      // A torrent file being opened is watched too: its check and its peers
      // show while it opens.
      const opening = LinkDialogStore.busy.value && parse_torrent_stream_url(LinkDialogStore.attempting.value);
      torrent_watch(PlayerStore.hasFile.value ? PlayerStore.filePath.value : opening ? LinkDialogStore.attempting.value : null);
    }),
    effect(() => {
      const st = TorrentStore.status.value;
      LoadingStore.checking.value =
        LinkDialogStore.busy.value && st?.state === 'initializing' && st.total_size > 0
          ? Math.floor((st.total_done / st.total_size) * 100)
          : null;
    }),
    effect(() => {
      const st = TorrentStore.status.value;
      const waiting = PlayerStore.stalled.value && st !== null && !(st.file_size > 0 && st.file_done >= st.file_size);
      if (!waiting) LoadingStore.waitingSince.value = 0;
      else if (LoadingStore.waitingSince.peek() === 0) LoadingStore.waitingSince.value = Date.now();
    }),
    effect(() => {
      if (PlayerStore.timePos.value > 0) note_progress();
    }),
    effect(() => {
      PlayerTorrent.status.value = TorrentStore.status.value;
    }),
    effect(() => {
      if (!neighbourSheets.vpnQuestion.value) vpn_notice_closed();
    }),
    () => clearInterval(tick),
    // Only the program's test mode sends these.
    listen<{ feedRecheckMs?: unknown }>('halvane://test-settings', (s) => {
      const ms = s?.feedRecheckMs;
      if (typeof ms === 'number' && Number.isFinite(ms) && ms >= 0) FEED_RECHECK.ms = ms;
    }),
    () => positionListeners.delete(forget_poster_id),
  ];
  return () => {
    for (const s of stops) s();
    torrent_watch(null);
  };
}
