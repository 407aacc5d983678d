import { texts } from '../table';

export const lic = texts('lic', {
  title: ['Licences', 'Лицензии', '许可证'],
  intro: ['Halvane uses these libraries, packages and fonts under their licences.', 'Halvane использует эти библиотеки, пакеты и шрифты на условиях их лицензий.', 'Halvane 依据各自的许可证使用以下库、软件包和字体。'],
  loading: ['Loading…', 'Загрузка…', '正在加载…'],
  failed: ['The licence notices could not be read.', 'Не удалось прочитать сведения о лицензиях.', '无法读取许可证声明。'],
  reveal_mac: ['Show in Finder', 'Показать в Finder', '在访达中显示'],
  reveal_win: ['Show the file in the file manager', 'Показать файл в файловом менеджере', '在文件管理器中显示该文件'],
});
