// How the key editor names actions, groups and chords in the current language.
import { t } from '../i18n/locale';
import { combo_label } from '../input/bindings';
import { SeekPrefsStore } from '../input/seek_prefs';

const STEP: Record<string, 'short' | 'long'> = { seek_back: 'short', seek_fwd: 'short', seek_back_10: 'long', seek_fwd_10: 'long' };
// Linux shows the trash wording under the Windows key; the macOS texts never show.
const LABEL_KEY: Record<string, string> = { trash_file: 'keys.trash_file_win' };
const NOTE_KEY: Record<string, string> = { trash_file: 'keys.trash_file_note_win', picture_menu: 'keys.menu_note' };

export function action_label(id: string): string {
  const step = STEP[id];
  const key = LABEL_KEY[id] ?? `keys.${id}`;
  return step ? t(key, { s: SeekPrefsStore.value[step] }) : t(key);
}

export function action_note(id: string): string | null {
  const k = NOTE_KEY[id];
  return k ? t(k) : null;
}

export function group_label(group: string): string {
  return t(`kgroup.${group}`);
}

export function chord_text(chord: string): string {
  const text = combo_label(chord);
  return /(^|\+)Space$/.test(text) ? text.replace(/Space$/, t('key.space')) : text;
}
