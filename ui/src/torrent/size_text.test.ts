// Sizes of feed items and caches: a small enclosure shows its real size.
import { describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { size_text } from './history';

describe('size text', () => {
  it.each([
    [0, '0 MB'],
    [300, '1 KB'],
    [25_600, '25 KB'],
    [5 * 1_048_576, '5 MB'],
    [3 * 1_073_741_824, '3.00 GB'],
  ])('%d bytes', (bytes, want) => {
    set_language('en');
    expect(size_text(bytes)).toBe(want);
  });
});
