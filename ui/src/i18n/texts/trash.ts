import type { Texts } from '../types';

// The *_mac texts are never shown on this system; the *_win ones are worded for it.
export const trash: Texts = {
  ru: {
    'trash.busy_mac': 'Перемещение в Корзину…',
    'trash.busy_win': 'Перемещение в корзину…',
    'trash.done_mac': 'Перемещено в Корзину',
    'trash.done_win': 'Перемещено в корзину',
    'trash.not_local_mac': 'В Корзину можно переместить только файл на диске',
    'trash.not_local_win': 'В корзину можно переместить только файл на диске',
    'trash.failed_mac': 'Не удалось переместить файл в Корзину',
    'trash.failed_win': 'Не удалось переместить файл в корзину',
  },
  en: {
    'trash.busy_mac': 'Moving to Trash…',
    'trash.busy_win': 'Moving to trash…',
    'trash.done_mac': 'Moved to Trash',
    'trash.done_win': 'Moved to trash',
    'trash.not_local_mac': 'Only a file on disk can be moved to the Trash',
    'trash.not_local_win': 'Only a file on disk can be moved to the trash',
    'trash.failed_mac': 'Could not move the file to the Trash',
    'trash.failed_win': 'Could not move the file to the trash',
  },
  zh: {
    'trash.busy_mac': '正在移到废纸篓…',
    'trash.busy_win': '正在移到回收站…',
    'trash.done_mac': '已移到废纸篓',
    'trash.done_win': '已移到回收站',
    'trash.not_local_mac': '只有磁盘上的文件才能移到废纸篓',
    'trash.not_local_win': '只有磁盘上的文件才能移到回收站',
    'trash.failed_mac': '无法将文件移到废纸篓',
    'trash.failed_win': '无法将文件移到回收站',
  },
};
