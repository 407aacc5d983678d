import './dialogs.css';
// The dialogs of the link and torrent road, over whatever is shown.
import { FeedPicker } from '../feeds/FeedPicker';
import { TorrentPicker } from '../torrent/Picker';
import { TorrentBadge } from '../torrent/TorrentBadge';
import { UpdateDialog } from '../torrent/UpdateDialog';
import { VpnNotice } from '../torrent/VpnNotice';
import { LinkDialog } from './LinkDialog';

export function LinkLayers() {
  return (
    <>
      <TorrentBadge />
      <LinkDialog />
      <TorrentPicker />
      <FeedPicker />
      <UpdateDialog />
      <VpnNotice />
    </>
  );
}
