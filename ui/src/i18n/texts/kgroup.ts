import { texts } from '../table';

export const kgroup = texts('kgroup', {
  playback: ['Playback', 'Воспроизведение', '播放'],
  seek: ['Seeking', 'Перемотка', '跳转'],
  audio: ['Audio', 'Звук', '音频'],
  subs: ['Subtitles', 'Субтитры', '字幕'],
  view: ['View', 'Вид', '视图'],
  picture: ['Picture', 'Изображение', '画面'],
  file: ['File and frames', 'Файл и кадры', '文件与画面帧'],
});
