// The first key of an action and the tooltip texts that carry it.
import { action_by_id } from './actions';
import { t } from '../i18n/locale';

// "shift+KeyL" → "Shift+L", "ArrowLeft" → "←"; the keys module may put its
// own names (and the user's bindings) here.
const NAMES: Record<string, string> = {
  ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓', Equal: '=', Minus: '-',
  BracketLeft: '[', BracketRight: ']', Escape: 'Esc', Enter: 'Enter', Space: 'Space', Backspace: 'Backspace',
};

export function key_label(code: string): string {
  return code
    .split('+')
    .map((part) => {
      if (/^(ctrl|shift|alt|meta)$/.test(part)) return part[0]!.toUpperCase() + part.slice(1);
      if (part.startsWith('Key')) return part.slice(3);
      if (part.startsWith('Digit')) return part.slice(5);
      return NAMES[part] ?? part;
    })
    .join('+');
}

export const actionKeys = {
  first: (action: string): string | null => {
    const k = action_by_id(action)?.keys[0];
    return k ? key_label(k) : null;
  },
};

export function with_key(label: string, action: string | null): string {
  const key = action ? actionKeys.first(action) : null;
  return key ? t('osc.with_key', { label, key }) : label;
}
