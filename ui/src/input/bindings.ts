// Key combos, the user's bindings over the action table's defaults, and how
// a combo is shown.
import { signal, computed } from '@preact/signals';
import { parse_object, read_text, write_json } from '../player/storage';
import { ACTIONS, action_by_id } from './actions';

export const KEYS_KEY = 'halvane.keys';

interface KeyLike {
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  code: string;
}

// Modifiers in a fixed order, then the physical key's code.
export function combo_of(e: KeyLike): string {
  return `${e.ctrlKey ? 'ctrl+' : ''}${e.altKey ? 'alt+' : ''}${e.shiftKey ? 'shift+' : ''}${e.metaKey ? 'meta+' : ''}${e.code}`;
}

export type Overrides = Record<string, string[]>;

export function parse_overrides(raw: string | null): Overrides {
  const out: Overrides = {};
  const v = parse_object(raw);
  if (!v) return out;
  for (const [id, list] of Object.entries(v)) {
    if (!action_by_id(id) || !Array.isArray(list)) continue;
    out[id] = [...new Set(list.filter((c): c is string => typeof c === 'string' && c !== ''))];
  }
  return out;
}

// For each action in table order and each of its combos, the first action
// to claim a combo keeps it.
export function build_map(overrides: Overrides): Map<string, string> {
  const map = new Map<string, string>();
  for (const a of ACTIONS) {
    for (const c of overrides[a.id] ?? a.keys) if (!map.has(c)) map.set(c, a.id);
  }
  return map;
}

function load(): Overrides {
  return parse_overrides(read_text(KEYS_KEY));
}

export const KeyBindingStore = {
  overrides: signal<Overrides>({}),
  map: computed((): Map<string, string> => build_map(KeyBindingStore.overrides.value)),
};

export function load_key_bindings(): void {
  KeyBindingStore.overrides.value = load();
}

function save(o: Overrides): void {
  KeyBindingStore.overrides.value = o;
  write_json(KEYS_KEY, o);
}

export function keys_for_action(id: string): readonly string[] {
  return KeyBindingStore.overrides.value[id] ?? action_by_id(id)?.keys ?? [];
}

export function action_for_combo(combo: string): string | null {
  return KeyBindingStore.map.value.get(combo) ?? null;
}

// Gives `combo` to `id`; answers the action that lost it.
export function bind_key(id: string, combo: string): string | null {
  const o: Overrides = { ...KeyBindingStore.overrides.value };
  let lost: string | null = null;
  for (const a of ACTIONS) {
    if (a.id === id) continue;
    const list = o[a.id] ?? a.keys;
    if (list.includes(combo)) {
      o[a.id] = list.filter((c) => c !== combo);
      lost ??= a.id;
    }
  }
  const mine = o[id] ?? action_by_id(id)?.keys ?? [];
  o[id] = mine.includes(combo) ? [...mine] : [...mine, combo];
  save(o);
  return lost;
}

export function unbind_key(id: string, combo: string): void {
  const list = keys_for_action(id);
  save({ ...KeyBindingStore.overrides.value, [id]: list.filter((c) => c !== combo) });
}

export function reset_action(id: string): void {
  const o = { ...KeyBindingStore.overrides.value };
  delete o[id];
  save(o);
}

export function reset_all_keys(): void {
  save({});
}

export function has_overrides(): boolean {
  return Object.keys(KeyBindingStore.overrides.value).length > 0;
}

export function combo_class(combo: string): 'digits' | 'contextual' | null {
  if (/^Digit[0-9]$/.test(combo)) return 'digits';
  if (combo === 'Escape' || combo === 'Enter' || combo === 'NumpadEnter' || combo.endsWith('Tab')) return 'contextual';
  return null;
}

const NAMES: Record<string, string> = {
  Space: 'Space',
  Enter: 'Enter',
  Escape: 'Esc',
  Backspace: 'Backspace',
  Delete: 'Del',
  Tab: 'Tab',
  Home: 'Home',
  End: 'End',
  PageUp: 'PgUp',
  PageDown: 'PgDn',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backslash: '\\',
  IntlBackslash: '\\',
  IntlRo: '\\',
  Semicolon: ';',
  Quote: "'",
  BracketLeft: '[',
  BracketRight: ']',
  Minus: '-',
  Equal: '=',
  Backquote: '`',
  IntlYen: '¥',
  ArrowLeft: '←',
  ArrowRight: '→',
  ArrowUp: '↑',
  ArrowDown: '↓',
  NumpadAdd: 'Num +',
  NumpadSubtract: 'Num −',
  NumpadMultiply: 'Num *',
  NumpadDivide: 'Num /',
  NumpadDecimal: 'Num .',
  NumpadEnter: 'Num Enter',
};

export function key_name(code: string): string {
  if (code in NAMES) return NAMES[code]!;
  if (code.startsWith('Numpad')) return `Num ${code.slice(6)}`;
  if (code.startsWith('Key')) return code.slice(3);
  if (code.startsWith('Digit')) return code.slice(5);
  return code;
}

const MOD_NAMES: Record<string, string> = { ctrl: 'Ctrl', alt: 'Alt', shift: 'Shift', meta: 'Super' };

function split(combo: string): { mods: string[]; key: string } {
  const parts = combo.split('+');
  const mods: string[] = [];
  while (parts.length > 1 && parts[0]! in MOD_NAMES) mods.push(parts.shift()!);
  return { mods, key: parts.join('+') };
}

export function combo_label(combo: string): string {
  const { mods, key } = split(combo);
  return [...mods.map((m) => MOD_NAMES[m]!), key_name(key)].join('+');
}

// Two actions' combos: "Ctrl+← / Ctrl+→" shortens to "Ctrl+← / →".
export function pair_label(a: string, b: string): string {
  const x = split(a), y = split(b);
  if (x.mods.join('+') === y.mods.join('+')) return `${combo_label(a)} / ${key_name(y.key)}`;
  return `${combo_label(a)} / ${combo_label(b)}`;
}

export function with_first_key(label: string, id: string): string {
  const k = keys_for_action(id)[0];
  return k ? `${label} (${combo_label(k)})` : label;
}
