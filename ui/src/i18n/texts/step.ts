import { texts } from '../table';

// Frame stepping: its badge and the waits of a torrent still downloading.
export const step = texts('step', {
  waiting_data: ['Waiting for the torrent…', 'Ждём торрент…', '正在等待种子数据…'],
  no_data: ['This part has not downloaded yet', 'Эта часть ещё не скачана', '这一部分尚未下载'],
});
