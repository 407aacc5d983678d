// The current language and the one translation function every text goes through.
import { signal } from '@preact/signals';
import { DICTIONARIES, type Language } from './dictionaries';

export type { Language } from './dictionaries';
export const LANGUAGES: readonly Language[] = ['ru', 'en', 'zh'];
export const STORAGE_KEY = 'halvane.locale';

const PAGE_LANG: Record<Language, string> = { ru: 'ru', en: 'en', zh: 'zh-CN' };

function is_language(v: unknown): v is Language {
  return v === 'ru' || v === 'en' || v === 'zh';
}

// Traditional-script Chinese reads better in English than in the simplified dictionary.
export function language_of_tag(tag: string): Language {
  const parts = tag.toLowerCase().split(/[-_]/);
  if (parts[0] === 'ru') return 'ru';
  if (parts[0] === 'zh') {
    const traditional = parts.slice(1).some((p) => p === 'tw' || p === 'hk' || p === 'mo' || p === 'hant');
    return traditional ? 'en' : 'zh';
  }
  return 'en';
}

function stored(): string | null {
  try {
    return localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

export function initial_language(stored_value: string | null, browser_tag: string): Language {
  if (is_language(stored_value)) return stored_value;
  return language_of_tag(browser_tag);
}

function set_page_lang(lang: Language): void {
  if (typeof document !== 'undefined') document.documentElement.lang = PAGE_LANG[lang];
}

// Components that call `translate` during render re-render when this changes.
export const locale = signal<Language>(
  initial_language(stored(), typeof navigator === 'undefined' ? 'en' : navigator.language ?? 'en'),
);
set_page_lang(locale.value);

export function current(): Language {
  return locale.value;
}

export function set(lang: Language): void {
  if (lang === locale.value) return;
  locale.value = lang;
  try {
    localStorage.setItem(STORAGE_KEY, lang);
  } catch {
    // A full or blocked storage only costs the choice at next start.
  }
  set_page_lang(lang);
}

export type Values = Record<string, string | number>;

export function format(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

// The dictionaries are complete (a test keeps them so); a missing key falls
// back to English and then to the key itself rather than showing nothing.
export function translate(key: string, values?: Values): string {
  const text = DICTIONARIES[locale.value][key] ?? DICTIONARIES.en[key] ?? key;
  return format(text, values);
}

export const t = translate;

export function join(list: readonly string[]): string {
  return list.join(translate('list.sep'));
}
