import type { Texts } from '../dictionaries';

export const key: Texts = {
  ru: { 'key.space': 'Пробел' },
  en: { 'key.space': 'Space' },
  zh: { 'key.space': '空格' },
};
