import type { Texts } from '../types';

export const loop: Texts = {
  ru: { 'loop.off': 'Повтор: выкл.', 'loop.all': 'Повтор: все', 'loop.one': 'Повтор: один' },
  en: { 'loop.off': 'Repeat: off', 'loop.all': 'Repeat: all', 'loop.one': 'Repeat: one' },
  zh: { 'loop.off': '重复：关闭', 'loop.all': '重复：全部', 'loop.one': '重复：单个' },
};
