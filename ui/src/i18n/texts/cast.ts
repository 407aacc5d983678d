import { texts } from '../table';

// Casting: the cast menu, the cast screen, the messages of a session and the TV tab.
export const cast = texts('cast', {
  tip: ['Watch on TV', 'Смотреть на телевизоре', '在电视上观看'],
  tracks_on_tv: ['Tracks are chosen on the TV', 'Дорожки выбираются на телевизоре', '音轨需在电视上选择'],
  sub_on_tv: ['The file’s own subtitles are switched on the TV', 'Встроенные субтитры переключаются на телевизоре', '文件自带的字幕需在电视上切换'],
  not_while_casting: ['Not available while casting', 'Недоступно во время трансляции', '投屏时不可用'],
});
