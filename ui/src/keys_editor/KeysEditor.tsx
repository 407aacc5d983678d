// The keys tab: every action with its chords; search, record, remove, restore.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { t } from '../i18n/locale';
import { ACTIONS, type Action, type Group } from '../input/actions';
import {
  KeyBindingStore,
  bind_key,
  combo_class,
  combo_of,
  has_overrides,
  keys_for_action,
  reset_action,
  reset_all_keys,
  unbind_key,
} from '../input/bindings';
import { register_section } from '../settings/registry';
import { action_label, action_note, chord_text, group_label } from './labels';

export const GROUP_ORDER: readonly Group[] = ['playback', 'seek', 'audio', 'subs', 'view', 'picture', 'file'];
const LONE_MODIFIERS = new Set(['ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight', 'CapsLock']);

export const KeyEditor = {
  search: signal(''),
  recording: signal<string | null>(null),
  note: signal<{ id: string; text: string } | null>(null),
};

export function matches(a: Action, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  if (action_label(a.id).toLowerCase().includes(q) || group_label(a.group).toLowerCase().includes(q)) return true;
  return keys_for_action(a.id).some((c) => chord_text(c).toLowerCase().includes(q));
}

// One key press while recording `id`; answers whether recording goes on.
export function record_press(id: string, e: Pick<KeyboardEvent, 'code' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey'>): boolean {
  if (LONE_MODIFIERS.has(e.code)) return true;
  const bare = !e.ctrlKey && !e.altKey && !e.shiftKey && !e.metaKey;
  const chord = combo_of(e);
  KeyEditor.recording.value = null;
  if (bare && e.code === 'Escape') return false;
  const reserved = combo_class(chord);
  if (reserved) {
    KeyEditor.note.value = { id, text: t(reserved === 'digits' ? 'keys.taken_digits' : 'keys.taken_contextual') };
    return false;
  }
  if (keys_for_action(id).includes(chord)) return false;
  const lost = bind_key(id, chord);
  if (lost) KeyEditor.note.value = { id, text: t('keys.stolen', { action: action_label(lost) }) };
  return false;
}

export function stop_recording(): void {
  KeyEditor.recording.value = null;
}

function start_recording(id: string): void {
  KeyEditor.note.value = null;
  KeyEditor.recording.value = id;
}

function ActionRow({ a }: { a: Action }) {
  const chords = keys_for_action(a.id);
  const recording = KeyEditor.recording.value === a.id;
  const note = KeyEditor.note.value;
  const under = recording ? t('keys.press_hint') : note?.id === a.id ? note.text : action_note(a.id);
  return (
    <div class="key-row" data-action={a.id}>
      <div class="key-label">{action_label(a.id)}</div>
      <div class="key-chords">
        {chords.length === 0 && !recording ? <span class="key-none">{t('keys.none')}</span> : null}
        {chords.map((c) => (
          <span key={c} class="key-badge" data-chord={c}>
            {chord_text(c)}
            <button class="key-remove" aria-label={t('keys.remove')} data-tip={t('keys.remove')} onClick={() => unbind_key(a.id, c)}>
              ×
            </button>
          </span>
        ))}
        {recording ? (
          <span class="key-badge recording">{t('keys.press')}</span>
        ) : (
          <button class="seg key-add" aria-label={t('keys.add')} data-tip={t('keys.add')} onClick={() => start_recording(a.id)}>
            +
          </button>
        )}
      </div>
      <div>
        {KeyBindingStore.overrides.value[a.id] ? (
          <button class="link-btn key-restore" onClick={() => reset_action(a.id)}>
            {t('keys.restore')}
          </button>
        ) : null}
      </div>
      {under ? <div class="key-note">{under}</div> : null}
    </div>
  );
}

export function KeysPanel() {
  // Key presses are caught at window level before the player's own handler.
  useEffect(() => {
    const capture = (e: KeyboardEvent) => {
      const id = KeyEditor.recording.value;
      if (!id) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      record_press(id, e);
    };
    window.addEventListener('keydown', capture, true);
    return () => {
      window.removeEventListener('keydown', capture, true);
      stop_recording();
      KeyEditor.note.value = null;
    };
  }, []);
  const q = KeyEditor.search.value;
  // Read so that the list follows every change of the bindings.
  void KeyBindingStore.overrides.value;
  const groups = GROUP_ORDER.map((g) => ({ g, actions: ACTIONS.filter((a) => a.group === g && matches(a, q)) })).filter((x) => x.actions.length);
  return (
    <div class="keys-editor">
      <input
        class="set-input keys-search"
        placeholder={t('keys.search')}
        value={q}
        onKeyDown={(e) => e.stopPropagation()}
        onInput={(e) => (KeyEditor.search.value = (e.currentTarget as HTMLInputElement).value)}
      />
      {groups.length === 0 ? <p class="keys-none">{t('keys.search_none')}</p> : null}
      {groups.map(({ g, actions }) => (
        <div key={g} class="key-group" data-group={g}>
          <h3 class="set-section">{group_label(g)}</h3>
          {actions.map((a) => (
            <ActionRow key={a.id} a={a} />
          ))}
        </div>
      ))}
      <div class="set-foot keys-foot">
        <p>{t('keys.footer')}</p>
        <button
          class="btn danger keys-reset-all"
          disabled={!has_overrides()}
          onClick={() => {
            KeyEditor.note.value = null;
            reset_all_keys();
          }}
        >
          {t('keys.reset_all')}
        </button>
      </div>
    </div>
  );
}

register_section({ tab: 'keys', id: 'keys', order: 10, Component: KeysPanel });
