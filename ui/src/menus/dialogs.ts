// The dialogs the player page's menus and deep links open; the dialogs
// themselves live with their own screens.
import { open_settings_at } from '../page_state/ui_store';

export function open_settings(): void {
  open_settings_at(null);
}

export function open_about(): void {
  open_settings_at('about');
}

// The link dialog, with the link already typed in when one is given.
export function open_link_dialog(_prefill?: string): void {}

export function open_subtitle_search(_slot: 'main' | 'second' = 'main'): void {}
