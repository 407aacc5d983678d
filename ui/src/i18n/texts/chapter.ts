import { texts } from '../table';

export const chapter = texts('chapter', {
  generic: ['Chapter {n}', 'Глава {n}', '第 {n} 章'],
});
