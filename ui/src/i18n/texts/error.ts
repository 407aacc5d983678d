import type { Texts } from '../types';

export const error: Texts = {
  ru: {
    'error.mpv': 'Не удалось запустить mpv',
    'error.mpv_hint': 'Обычно помогает переустановка Halvane. Если нет, сообщите о проблеме на GitHub и приложите текст выше.',
    'error.mpv_load': 'Система не смогла загрузить libmpv.so.2: {reason} (код {code}).',
    'error.mpv_missing': 'Не найдено: {names}.',
  },
  en: {
    'error.mpv': 'Could not start mpv',
    'error.mpv_hint': 'Reinstalling Halvane usually fixes this. If it does not, please open an issue on GitHub with the text above.',
    'error.mpv_load': 'The system could not load libmpv.so.2: {reason} (code {code}).',
    'error.mpv_missing': 'Not found: {names}.',
  },
  zh: {
    'error.mpv': '无法启动 mpv',
    'error.mpv_hint': '重新安装 Halvane 通常可以解决。如果仍不行，请在 GitHub 上提交问题并附上上面的文字。',
    'error.mpv_load': '系统无法加载 libmpv.so.2：{reason}（代码 {code}）。',
    'error.mpv_missing': '未找到：{names}。',
  },
};
