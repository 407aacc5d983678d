import type { Texts } from '../types';

export const list: Texts = {
  ru: { 'list.sep': ', ' },
  en: { 'list.sep': ', ' },
  zh: { 'list.sep': '、' },
};
