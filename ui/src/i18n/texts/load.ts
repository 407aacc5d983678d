import type { Texts } from '../types';

export const load: Texts = {
  ru: { 'load.opening': 'Открытие…', 'load.buffering': 'Загрузка…', 'load.stalled': 'Ждём данные…' },
  en: { 'load.opening': 'Opening…', 'load.buffering': 'Buffering…', 'load.stalled': 'Waiting for data…' },
  zh: { 'load.opening': '正在打开…', 'load.buffering': '正在缓冲…', 'load.stalled': '正在等待数据…' },
};
