// While a torrent's file plays and is not all there: its peers, speed and
// share downloaded beside the title bar, and advice when nobody answers;
// shown with the controls, and whenever the player waits for data.
// A file that is all there needs no peers, so nothing shows.
import { t } from '../i18n/locale';
import { chrome } from '../page_state/links';
import { PlayerStore } from '../player/store';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { swarmAdvice } from '../torrent/dialog_state';
import { TorrentStore } from '../torrent/store';

function speed(bps: number): string {
  return bps >= 1_048_576 ? `${(bps / 1_048_576).toFixed(1)} MB/s` : `${Math.round(bps / 1024)} KB/s`;
}

export function TorrentBadge() {
  const st = TorrentStore.status.value;
  const path = PlayerStore.filePath.value;
  if (!st || !path || !parse_torrent_stream_url(path) || chrome.startScreen.value) return null;
  const advice = swarmAdvice.value;
  const complete = st.file_size > 0 && st.file_done >= st.file_size;
  if (complete) return null;
  if (!advice && !chrome.uiVisible.value && !PlayerStore.stalled.value) return null;
  const pct = st.file_size > 0 ? Math.floor((st.file_done / st.file_size) * 100) : 0;
  return (
    <div class={`torrent-badge${advice ? ' warn' : ''}`} role="status">
      <span>{t('torrent.info_peers', { peers: st.peers })}</span>
      <span>{t('torrent.info_speed', { speed: speed(st.down_bps) })}</span>
      <span>{t('torrent.info_downloaded', { pct })}</span>
      {advice ? <span class="torrent-advice">{t(advice)}</span> : null}
    </div>
  );
}
