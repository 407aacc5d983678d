// Natural order under the process locales the program runs in. The page's
// default locale is what ICU makes of the process locale: C and C.UTF-8 give
// en_US_POSIX, the others their own language. The default is stood in for
// by making an undefined locale mean that tag.
import { vi } from 'vitest';

const RealCollator = Intl.Collator;

async function order_under(tag: string) {
  vi.resetModules();
  const Fake = function (locales?: string | string[], options?: Intl.CollatorOptions) {
    return new RealCollator(locales ?? tag, options);
  } as unknown as typeof Intl.Collator;
  vi.stubGlobal('Intl', { ...Intl, Collator: Fake });
  try {
    return await import('./order');
  } finally {
    vi.unstubAllGlobals();
  }
}

describe('natural order does not follow the process locale', () => {
  const episodes = ['S01E10.mkv', 's01e03.mkv', 'S01E02.mkv', 'Серия 2.mkv', 'серия 10.mkv', 'b.mkv', 'A.mkv'];
  const expected = ['A.mkv', 'b.mkv', 'S01E02.mkv', 's01e03.mkv', 'S01E10.mkv', 'Серия 2.mkv', 'серия 10.mkv'];
  it.each([
    ['C', 'en-US-u-va-posix'],
    ['C.UTF-8', 'en-US-u-va-posix'],
    ['en_US.UTF-8', 'en-US'],
    ['ru_RU.UTF-8', 'ru-RU'],
  ])('under %s (%s)', async (_lang, tag) => {
    const { order_by_name, natural_compare } = await order_under(tag);
    expect(order_by_name(episodes)).toEqual(expected);
    expect(natural_compare('s01e03', 'S01E03')).toBe(0);
  });
});
