// The subtitle search's place in the page: the menus' entries open it and
// the track menu's remove button goes through it.
import { dialogs } from '../menus/dialogs';
import { ops } from '../ops/ops';
import { PlayerStore } from '../player/store';
import { open_subtitle_search, remove_subtitle } from './store';

export function subs_search_start(): () => void {
  const before = { search: dialogs.subtitleSearch, open: ops.openSubtitleSearch, remove: ops.removeSubtitle };
  const open = (slot: 'main' | 'second') => void open_subtitle_search(slot);
  dialogs.subtitleSearch = open;
  ops.openSubtitleSearch = open;
  ops.removeSubtitle = (id: number) => {
    const track = PlayerStore.subTracks.value.find((x) => x.id === id);
    if (track) void remove_subtitle(track);
  };
  return () => {
    dialogs.subtitleSearch = before.search;
    ops.openSubtitleSearch = before.open;
    ops.removeSubtitle = before.remove;
  };
}

export { SubtitleSearchStore, open_subtitle_search } from './store';
