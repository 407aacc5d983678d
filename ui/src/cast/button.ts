// Whether the control bar shows the cast button: for a local file or a
// torrent stream, and always while a session runs.
import { PlayerStore } from '../player/store';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { is_url } from './logic';
import { CastStore } from './store';

export function cast_button_shown(): boolean {
  if (CastStore.active.value) return true;
  const f = PlayerStore.filePath.value;
  if (!PlayerStore.hasFile.value || !f) return false;
  return !is_url(f) || parse_torrent_stream_url(f) !== null;
}
