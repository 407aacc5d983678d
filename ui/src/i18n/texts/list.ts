import type { Texts } from '../dictionaries';

export const list: Texts = {
  ru: { 'list.sep': ', ' },
  en: { 'list.sep': ', ' },
  zh: { 'list.sep': '、' },
};
