import { texts } from '../table';

// The on-screen messages of the settings and update screens.
export const osd = texts('osd', {
  conf_ignored: ['mpv.conf was not applied', 'mpv.conf не применён', 'mpv.conf 未生效'],
  settings_failed: ['Could not read the settings', 'Не удалось прочитать настройки', '无法读取设置'],
  setting_failed: ['Could not save the setting', 'Не удалось сохранить настройку', '无法保存设置'],
  display_hdr: ['The display switched to HDR', 'Экран перешёл в HDR', '显示器已切换到 HDR'],
  display_sdr: ['The display switched to SDR', 'Экран перешёл в SDR', '显示器已切换到 SDR'],
  update_failed: ['The update failed', 'Обновление не удалось', '更新失败'],
  update_download: ['Download the new version from the release page', 'Скачайте новую версию со страницы выпуска', '请从发布页面下载新版本'],
  history_cleared: ['Watch history cleared', 'История просмотра очищена', '观看记录已清除'],
  recent_cleared: ['“Continue watching” cleared', 'Список «Продолжить просмотр» очищен', '“继续观看”已清除'],
  font_added: ['Font added', 'Шрифт добавлен', '字体已添加'],
  font_removed: ['Font removed', 'Шрифт удалён', '字体已删除'],
  font_failed: ['Could not change the fonts', 'Не удалось изменить шрифты', '无法更改字体'],
  font_exists: ['This font is already added', 'Этот шрифт уже добавлен', '该字体已添加'],
  font_invalid: ['Not a font file', 'Это не файл шрифта', '不是字体文件'],
  font_size: ['The font file is too large', 'Файл шрифта слишком большой', '字体文件过大'],
  font_override: ['Font added; your mpv.conf sets its own font folder', 'Шрифт добавлен; в вашем mpv.conf задана своя папка шрифтов', '字体已添加；你的 mpv.conf 指定了自己的字体文件夹'],
});
