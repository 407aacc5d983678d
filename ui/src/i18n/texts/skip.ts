import { texts } from '../table';

// The buttons that skip a marked chapter.
export const skip = texts('skip', {
  intro: ['Skip intro', 'Пропустить заставку', '跳过片头'],
  recap: ['Skip recap', 'Пропустить пересказ', '跳过前情回顾'],
  preview: ['Skip preview', 'Пропустить анонс', '跳过预告'],
  trailer: ['Skip trailer', 'Пропустить трейлер', '跳过预告片'],
  credits: ['Skip credits', 'Пропустить титры', '跳过片尾'],
  ad: ['Skip ad', 'Пропустить рекламу', '跳过广告'],
  next_episode: ['Next episode', 'Следующая серия', '下一集'],
});
