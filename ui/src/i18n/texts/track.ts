import type { Texts } from '../types';

export const track: Texts = {
  ru: { 'track.generic': 'Дорожка {id}', 'track.cc': 'Скрытые субтитры (CC)' },
  en: { 'track.generic': 'Track {id}', 'track.cc': 'Closed captions (CC)' },
  zh: { 'track.generic': '轨道 {id}', 'track.cc': '隐藏式字幕 (CC)' },
};
