// Dialogs and panels the menus open. The area that owns each one puts its
// opener here when it starts, so the menus never import those areas.
import { open_settings_at } from '../page_state/ui_store';

export type SubtitleSlot = 'main' | 'second';

export const dialogs = {
  subtitleSearch: (_slot: SubtitleSlot): void => {},
  // The link dialog, with the link already typed in when one is given.
  linkDialog: (_prefill?: string): void => {},
};

export function open_subtitle_search(slot: SubtitleSlot = 'main'): void {
  dialogs.subtitleSearch(slot);
}

export function open_settings(): void {
  open_settings_at(null);
}

export function open_about(): void {
  open_settings_at('about');
}

export function open_link_dialog(prefill?: string): void {
  dialogs.linkDialog(prefill);
}
