import { texts } from '../table';

export const sync = texts('sync', {
  relay_label: ['Room server', 'Сервер комнат', '房间服务器'],
  relay_hint: ['Where shared rooms are held. Leave empty for the default server.', 'Где размещаются общие комнаты. Оставьте пустым, чтобы использовать сервер по умолчанию.', '共享房间所在的服务器。留空则使用默认服务器。'],
  err_no_relay: [
    'That room server address will not do. Check it in Settings → General — it needs https.',
    'Этот адрес сервера комнат не подходит. Проверьте его в Настройках → Общие — нужен https.',
    '该房间服务器地址不可用。请在 设置 → 常规 中检查——需要 https。',
  ],
  host_only: ['Only the host can seek', 'Перематывать может только ведущий', '只有主持人可以跳转'],
  not_in_room: ['Not available while watching together', 'Недоступно при совместном просмотре', '一起观看时不可用'],
});
