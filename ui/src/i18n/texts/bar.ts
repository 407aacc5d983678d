import { texts } from '../table';

export const bar = texts('bar', {
  minimize: ['Minimize', 'Свернуть', '最小化'],
  close: ['Close', 'Закрыть', '关闭'],
  fullscreen: ['Fullscreen', 'Во весь экран', '全屏'],
  fullscreen_exit_esc: ['Exit fullscreen (Esc)', 'Выйти из полноэкранного режима (Esc)', '退出全屏 (Esc)'],
  fullscreen_exit: ['Exit fullscreen', 'Выйти из полноэкранного режима', '退出全屏'],
  update: ['Update {version}', 'Обновление {version}', '更新 {version}'],
  downloading: ['Updating… {pct}%', 'Обновление… {pct}%', '正在更新… {pct}%'],
  update_notes: ['What’s new in {version}', 'Что нового в {version}', '{version} 的新内容'],
  update_more: ['More on the release page', 'Подробнее на странице выпуска', '在发布页面了解更多'],
});
