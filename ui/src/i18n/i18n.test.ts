import { describe, expect, it, beforeEach } from 'vitest';
import { DICTIONARIES, PREFIX_MODULES } from './dictionaries';
import { format, initial_language, join, language_of_tag, set, translate, current, STORAGE_KEY } from './locale';

const placeholders = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort().join(' ');

describe('dictionaries', () => {
  it('hold the same keys in the same order with the same placeholders', () => {
    const en = Object.keys(DICTIONARIES.en);
    for (const lang of ['ru', 'zh'] as const) {
      expect(Object.keys(DICTIONARIES[lang])).toEqual(en);
      for (const k of en) expect([k, placeholders(DICTIONARIES[lang][k]!)]).toEqual([k, placeholders(DICTIONARIES.en[k]!)]);
    }
  });

  it('use well-formed keys, each prefix in exactly one module', () => {
    const owner = new Map<string, number>();
    PREFIX_MODULES.forEach((m, i) => {
      for (const k of Object.keys(m.en)) {
        expect(k).toMatch(/^[a-z0-9]+\.[a-z0-9_]+$/);
        const prefix = k.split('.')[0]!;
        expect(owner.get(prefix) ?? i).toBe(i);
        owner.set(prefix, i);
      }
    });
  });

  // Keys of the on-screen messages that a screen shows, each in every language.
  it.each([
    ['osd.loop_off', 'Repeat: off'],
    ['osd.loop_all', 'Repeat: all'],
    ['osd.loop_one', 'Repeat: one'],
  ])('hold %s', (key, en) => {
    expect(DICTIONARIES.en[key]).toBe(en);
    for (const lang of ['ru', 'zh'] as const) expect(DICTIONARIES[lang][key]).toMatch(/\S/);
  });

  it('translate other languages for real where the text is a word', () => {
    const same = Object.keys(DICTIONARIES.en).filter(
      // placeholders are names, not words
      (k) => /[a-z]{4}/i.test(DICTIONARIES.en[k]!.replace(/\{\w+\}/g, '')) && (DICTIONARIES.ru[k] === DICTIONARIES.en[k] || DICTIONARIES.zh[k] === DICTIONARIES.en[k]),
    );
    // Product and format names stay as they are in every language.
    const allowed = /^(Halvane|English|Русский|中文|[A-Z0-9 .+-]+|.*\b(HDR|SDR|VPN|DLNA|Chromecast|yt-dlp|mpv|GitHub|SPDIF|HLS|URL)\b.*)$/;
    expect(same.filter((k) => !allowed.test(DICTIONARIES.en[k]!))).toEqual([]);
  });
});

describe('initial language', () => {
  it.each([
    [null, 'ru-RU', 'ru'],
    [null, 'RU', 'ru'],
    [null, 'rus', 'en'],
    [null, 'zh-CN', 'zh'],
    [null, 'zh', 'zh'],
    [null, 'zh-TW', 'en'],
    [null, 'zh-HK', 'en'],
    [null, 'zh-Hant-CN', 'en'],
    [null, 'zh_mo', 'en'],
    [null, 'de-DE', 'en'],
    ['zh', 'ru-RU', 'zh'],
    ['de', 'ru-RU', 'ru'],
    ['', 'zh-CN', 'zh'],
  ])('stored %s, browser %s gives %s', (stored, tag, want) => {
    expect(initial_language(stored, tag)).toBe(want);
  });

  it('reads the tag by whole subtags', () => {
    expect(language_of_tag('ru')).toBe('ru');
    expect(language_of_tag('rub-x')).toBe('en');
  });
});

describe('translate and join', () => {
  beforeEach(() => set('en'));

  it('fills the placeholders it is given and leaves the rest', () => {
    expect(translate('list.sep')).toBe(', ');
    expect(translate('key.space', { unused: 1 })).toBe('Space');
  });

  it.each([
    ['{time} left', { time: '5:00' }, '5:00 left'],
    ['{time} left', undefined, '{time} left'],
    ['{n} of {total}', { n: 1 }, '1 of {total}'],
    ['{a}{a}', { a: 0 }, '00'],
  ])('formats %s', (text, values, want) => {
    expect(format(text, values)).toBe(want);
  });

  it('falls back to the key for a key nobody has', () => {
    expect(translate('nothing.here')).toBe('nothing.here');
  });

  it('switches language, stores it and sets the page attribute', () => {
    set('zh');
    expect(current()).toBe('zh');
    expect(localStorage.getItem(STORAGE_KEY)).toBe('zh');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(join(['a', 'b', 'c'])).toBe('a、b、c');
    set('ru');
    expect(translate('key.space')).toBe('Пробел');
    expect(document.documentElement.lang).toBe('ru');
    set('en');
    expect(join(['a', 'b'])).toBe('a, b');
  });
});
