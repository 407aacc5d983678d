import { beforeEach, describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { ACTIONS, action_by_id } from '../input/actions';
import { keys_for_action, reset_all_keys, unbind_key, KeyBindingStore } from '../input/bindings';
import { KeyEditor, matches, record_press } from './KeysEditor';
import { action_label } from './labels';

const press = (code: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) => ({
  code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods,
});

describe('key editor', () => {
  beforeEach(() => {
    localStorage.clear();
    reset_all_keys();
    set_language('en');
    KeyEditor.note.value = null;
    KeyEditor.recording.value = 'mute';
  });

  it('moves a chord taken from another action and names that action', () => {
    expect(record_press('mute', press('KeyF'))).toBe(false);
    expect(keys_for_action('mute')).toEqual(['KeyM', 'KeyF']);
    expect(keys_for_action('fullscreen')).toEqual([]);
    expect(KeyEditor.note.value).toEqual({ id: 'mute', text: 'Taken from “Fullscreen”' });
    expect(JSON.parse(localStorage.getItem('halvane.keys')!).mute).toEqual(['KeyM', 'KeyF']);
  });

  it('changes nothing for a chord the action already has', () => {
    record_press('mute', press('KeyM'));
    expect(KeyBindingStore.overrides.value).toEqual({});
    expect(KeyEditor.note.value).toBeNull();
  });

  it('waits through a lone Shift and records Shift with K', () => {
    expect(record_press('mute', press('ShiftLeft', { shiftKey: true }))).toBe(true);
    expect(KeyEditor.recording.value).toBe('mute');
    record_press('mute', press('KeyK', { shiftKey: true }));
    expect(keys_for_action('mute')).toContain('shift+KeyK');
    expect(KeyEditor.recording.value).toBeNull();
  });

  it.each([
    [press('Digit3'), 'keys.taken_digits', '0–9 jump through the file'],
    [press('Enter'), 'contextual', 'Esc, Enter and Tab belong to dialogs'],
    [press('Tab', { ctrlKey: true }), 'contextual', 'Esc, Enter and Tab belong to dialogs'],
  ])('refuses a reserved chord %#', (e, _kind, text) => {
    record_press('mute', e);
    expect(keys_for_action('mute')).toEqual(['KeyM']);
    expect(KeyEditor.note.value?.text).toBe(text);
  });

  it('ends on a bare Escape without a change and takes Shift+3 as a chord', () => {
    record_press('mute', press('Escape'));
    expect(KeyBindingStore.overrides.value).toEqual({});
    record_press('mute', press('Digit3', { shiftKey: true }));
    expect(keys_for_action('mute')).toContain('shift+Digit3');
  });

  it('keeps the override when the last chord goes', () => {
    unbind_key('mute', 'KeyM');
    expect(keys_for_action('mute')).toEqual([]);
    expect(KeyBindingStore.overrides.value.mute).toEqual([]);
  });

  it('finds actions by label, group and chord text', () => {
    const ctrl = ACTIONS.filter((a) => matches(a, 'ctrl')).map((a) => a.id);
    expect(ctrl).toEqual(ACTIONS.filter((a) => a.keys.some((k) => k.startsWith('ctrl+'))).map((a) => a.id));
    expect(matches(action_by_id('mute')!, 'AUDIO')).toBe(true);
    expect(matches(action_by_id('mute')!, 'zzz')).toBe(false);
  });

  it('labels the seek actions with their step and follows the language', () => {
    expect(action_label('seek_back')).toBe('Back 5 s');
    set_language('ru');
    expect(action_label('seek_fwd_10')).toBe('Вперёд на 10 с');
  });
});
