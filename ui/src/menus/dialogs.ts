// Dialogs and panels the menus open. The area that owns each one puts its
// opener here when it starts, so the menus never import those areas.
export type SubtitleSlot = 'main' | 'second';

export const dialogs = {
  subtitleSearch: (_slot: SubtitleSlot): void => {},
};

export function open_subtitle_search(slot: SubtitleSlot = 'main'): void {
  dialogs.subtitleSearch(slot);
}
