import type { Texts } from '../dictionaries';

export const osd: Texts = {
  ru: {
    'osd.open_failed': 'Не удалось открыть. Для сайта, возможно, нужно обновить yt-dlp',
    'osd.open_failed_file': 'Не удалось открыть «{name}»',
    'osd.open_failed_file_why': 'Файл повреждён, ещё скачивается или в формате, который плеер не читает',
    'osd.open_failed_missing': 'Файла больше нет на этом месте',
    'osd.open_failed_ytdlp': 'Не удалось открыть ссылку через yt-dlp',
  },
  en: {
    'osd.open_failed': 'Could not open it. For a website, yt-dlp may need updating',
    'osd.open_failed_file': 'Could not open “{name}”',
    'osd.open_failed_file_why': 'The file is damaged, still downloading, or in a format the player cannot read',
    'osd.open_failed_missing': 'The file is no longer there',
    'osd.open_failed_ytdlp': 'yt-dlp could not open the link',
  },
  zh: {
    'osd.open_failed': '无法打开。如果是网站，可能需要更新 yt-dlp',
    'osd.open_failed_file': '无法打开“{name}”',
    'osd.open_failed_file_why': '文件已损坏、仍在下载，或是播放器无法读取的格式',
    'osd.open_failed_missing': '文件已不在原处',
    'osd.open_failed_ytdlp': 'yt-dlp 无法打开此链接',
  },
};
