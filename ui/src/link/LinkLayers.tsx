import './dialogs.css';
// The dialogs of the link and torrent road, over whatever is shown.
import { FeedPicker } from '../feeds/FeedPicker';
import { TorrentPicker } from './Picker';
import { TorrentBadge } from './TorrentBadge';
import { UpdateDialog } from './UpdateDialog';
import { VpnNotice } from './VpnNotice';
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
