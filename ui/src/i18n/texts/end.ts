import { texts } from '../table';

// The card shown when a file has played to its end.
export const end = texts('end', {
  next: ['Up next', 'Далее', '接下来'],
  prev: ['Previous', 'Предыдущее', '上一个'],
  cancel: ['Stay here', 'Остаться', '留在这里'],
  hide: ['Hide', 'Скрыть', '隐藏'],
  hide_tip: ['Show the last frame (Esc)', 'Показать последний кадр (Esc)', '显示最后一帧 (Esc)'],
});
