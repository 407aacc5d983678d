import { texts } from '../table';

// The device check: each check's name and, per state, its note.
export const diag = texts('diag', {
  diagnosis: ['Check', 'Проверка', '检查'],
  diagnosis_fail: ['The check could not run.', 'Проверку не удалось выполнить.', '检查无法运行。'],
  address: ['Device address', 'Адрес устройства', '设备地址'],
  address_fail: ['That does not look like a network address.', 'Это не похоже на сетевой адрес.', '这看起来不像网络地址。'],
  subnet: ['Our address on its subnet', 'Наш адрес в его подсети', '我方在其子网中的地址'],
  subnet_ok: [
    'The TV will fetch the file from here — it has to be reachable.',
    'Телевизор будет брать файл отсюда — этот адрес должен быть ему доступен.',
    '电视将从这里获取文件——它必须能访问到这个地址。',
  ],
  subnet_fail: [
    'No interface of ours shares a subnet with the device. Usually different networks, or client isolation on a guest Wi-Fi.',
    'Ни один наш сетевой интерфейс не в одной подсети с устройством. Обычно это разные сети или изоляция клиентов в гостевом Wi-Fi.',
    '我方没有任何网络接口与该设备处于同一子网。通常是不同的网络，或访客 Wi-Fi 的客户端隔离。',
  ],
  cast_port: ['Chromecast port', 'Порт Chromecast', 'Chromecast 端口'],
  cast_port_fail: ['The connection failed.', 'Соединение не удалось.', '连接失败。'],
  cast_port_timeout: ['No answer within 5 s — the TV may be in standby.', 'Нет ответа 5 с — возможно, телевизор в режиме ожидания.', '5 秒内无应答——电视可能处于待机状态。'],
  cast_handshake: ['Chromecast handshake', 'Рукопожатие Chromecast', 'Chromecast 握手'],
  cast_handshake_ok: [
    'TLS and the Cast protocol work; the device answered with its status.',
    'TLS и протокол Cast работают; устройство сообщило своё состояние.',
    'TLS 和 Cast 协议正常；设备返回了其状态。',
  ],
  cast_handshake_fail: ['The TLS connection did not come up.', 'TLS-соединение не установилось.', 'TLS 连接未能建立。'],
  cast_absent: ['Chromecast', 'Chromecast', 'Chromecast'],
  cast_absent_info: [
    'The device does not announce a Chromecast service over mDNS.',
    'Устройство не объявляет службу Chromecast через mDNS.',
    '该设备未通过 mDNS 公布 Chromecast 服务。',
  ],
  dlna_absent: ['DLNA', 'DLNA', 'DLNA'],
  dlna_absent_info: [
    'The device does not announce a DLNA renderer over SSDP.',
    'Устройство не объявляет DLNA-рендерер через SSDP.',
    '该设备未通过 SSDP 公布 DLNA 渲染器。',
  ],
  dlna_description: ['DLNA description', 'Описание DLNA', 'DLNA 描述'],
  dlna_description_fail: ['The description cannot be read.', 'Описание не читается.', '无法读取描述。'],
  dlna_renderer: ['DLNA renderer', 'DLNA-рендерер', 'DLNA 渲染器'],
  avtransport: ['Accepting a file (AVTransport)', 'Приём файла (AVTransport)', '接收文件（AVTransport）'],
  avtransport_fail: [
    'The device announces itself but takes no URL — nothing can be sent to it.',
    'Устройство объявляет себя, но не принимает адрес — передать ему ничего нельзя.',
    '该设备公布了自己，但不接受 URL——无法向它发送任何内容。',
  ],
  formats: ['Formats it accepts', 'Принимаемые форматы', '支持的格式'],
  formats_warn: [
    'The list could not be read — the transport choice is a guess.',
    'Список не прочитался — способ подключения выбирается наугад.',
    '无法读取列表——传输方式只能靠猜测。',
  ],
  seeking: ['Seeking', 'Перемотка', '跳转'],
  seeking_warn: ['The renderer declares no Seek action.', 'Рендерер не заявляет действие Seek.', '渲染器未声明 Seek 操作。'],
  volume: ['Volume', 'Громкость', '音量'],
  volume_warn: [
    'The device answers zero — usually that means it does not share volume, so the slider stays disabled.',
    'Устройство отвечает нулём — обычно это значит, что громкость им не управляется, поэтому ползунок отключён.',
    '设备返回零——通常表示它不共享音量，因此滑块保持禁用。',
  ],
});
