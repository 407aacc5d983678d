// Hands the link dialog, the torrent road and the start screen's torrent
// list to the player page, and follows the playing torrent file.
import { effect } from '@preact/signals';
import { catalog_hooks } from '../catalog';
import { dialogs } from '../menus/dialogs';
import { parts } from './page_parts';
import { PlayerStore } from '../player/store';
import { links, neighbourSheets } from '../page_state/links';
import { positionListeners } from '../history/positions';
import { checkFeedsInBackground, FEED_RECHECK } from '../feeds/flows';
import { listen } from '../native';
import { load_torrent_prefs, vpn_notice_closed } from '../torrent/prefs';
import { refresh_rows, rowHooks, torrent_history_mark_watched } from '../torrent/history';
import { forget_poster_id, note_progress, TorrentStore, torrent_release_current, torrent_watch, watchHooks } from '../torrent/store';
import { beforeLoad, fileLoaded, loadFailed, openLinkDialog, openTorrentSource, reopenTorrentItem, resetOpenAttempt } from '../link/flows';
import { LinkDialogStore, swarmAdvice } from '../torrent/dialog_state';
import { LoadingStore, loading_wire } from '../loading/LoadingBox';
import { TorrentStore as PlayerTorrent } from '../player/stores';
import { parse_torrent_stream_url } from '../player/torrent_url';

export function link_screens_start(): () => void {
  links.openTorrentSource = (source) => openTorrentSource(source);
  links.torrentInfoHeld = () => TorrentStore.info.value !== null;
  links.releaseTorrentInfo = torrent_release_current;
  links.refreshTorrents = refresh_rows;
  links.linkDialogReset = resetOpenAttempt;
  links.linkLoadFailed = loadFailed;
  links.noteLinkAttempt = (path) => beforeLoad(path);
  links.linkAttemptClear = () => {};
  links.resolveLinkTitle = fileLoaded;
  parts.load_torrent_prefs = load_torrent_prefs;
  parts.load_torrent_rows = refresh_rows;
  parts.reopen_torrent_file = reopenTorrentItem;
  dialogs.linkDialog = (prefill) => openLinkDialog(prefill ?? '');
  catalog_hooks.playRelease = (source, origin) => openTorrentSource(source, origin);
  rowHooks.afterRefresh = (rows) => void checkFeedsInBackground(rows);
  watchHooks.markWatched = torrent_history_mark_watched;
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
