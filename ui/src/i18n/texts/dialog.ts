import type { Texts } from '../types';

export const dialog: Texts = {
  ru: {
    'dialog.video': "Видео",
    'dialog.subtitles': "Субтитры",
    'dialog.audio': "Аудио",
    'dialog.torrent': "Торрент-файлы",
    'dialog.all_files': "Все файлы",
  },
  en: {
    'dialog.video': "Video",
    'dialog.subtitles': "Subtitles",
    'dialog.audio': "Audio",
    'dialog.torrent': "Torrent files",
    'dialog.all_files': "All files",
  },
  zh: {
    'dialog.video': "视频",
    'dialog.subtitles': "字幕",
    'dialog.audio': "音频",
    'dialog.torrent': "种子文件",
    'dialog.all_files': "所有文件",
  },
};
