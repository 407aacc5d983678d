import type { Texts } from '../types';

export const key: Texts = {
  ru: { 'key.space': 'Пробел' },
  en: { 'key.space': 'Space' },
  zh: { 'key.space': '空格' },
};
