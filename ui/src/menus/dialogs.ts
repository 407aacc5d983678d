// Dialogs and panels the menus open: ports the page hands in at its start,
// so the menus never import those areas.
import { open_settings_at } from '../page_state/ui_store';

export type SubtitleSlot = 'main' | 'second';

export interface DialogPorts {
  subtitleSearch(slot: SubtitleSlot): void;
  // The link dialog, with the link already typed in when one is given.
  linkDialog(prefill?: string): void;
}

export const dialogs = {} as DialogPorts;

export function wire_dialogs(ports: DialogPorts): void {
  Object.assign(dialogs, ports);
}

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
