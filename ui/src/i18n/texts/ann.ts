import { texts } from '../table';

export const ann = texts('ann', {
  more: ['Learn more', 'Подробнее', '了解更多'],
  not_now: ['Not now', 'Не сейчас', '以后再说'],
  close: ['Close', 'Закрыть', '关闭'],
  region: ['Announcement', 'Объявление', '公告'],
  play: ['Play the video', 'Воспроизвести видео', '播放视频'],
  youtube_hint: ['YouTube, loads when pressed', 'YouTube — загрузится по нажатию', 'YouTube，点击后加载'],
  video_failed: ['The video did not load', 'Видео не загрузилось', '视频未能加载'],
});
