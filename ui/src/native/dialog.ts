// The native file dialogs: modal over the calling window; null when cancelled.
import { invoke } from './index';

export interface DialogFilter {
  name: string;
  extensions: string[]; // without the dot; "*" for every file
}

export interface DialogOptions {
  title?: string;
  filters?: DialogFilter[];
  // A folder to start in, or a file (its folder, and its name when saving).
  defaultPath?: string;
}

export function open_dialog(options: DialogOptions & { multiple: true; directory?: boolean }): Promise<string[] | null>;
export function open_dialog(options: DialogOptions & { multiple?: false; directory?: boolean }): Promise<string | null>;
export function open_dialog(options: DialogOptions & { multiple?: boolean; directory?: boolean }): Promise<string[] | string | null> {
  return invoke('plugin:dialog|open', { options });
}

export function save_dialog(options: DialogOptions): Promise<string | null> {
  return invoke('plugin:dialog|save', { options });
}
