import type { CommandName } from './commands';
import { invoke, listen } from './index';
import { split_call } from '../page_state/test_native';

// The transport under test, past the declarations' types: the shapes sent here
// are the test's own.
const loose = invoke as unknown as (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

type Message = { cmd: string; args: string };
let sent: string[] = [];

function installHandler(fn: (m: Message) => Promise<unknown>): Message[] {
  const seen: Message[] = [];
  sent = [];
  (window as any).webkit = {
    messageHandlers: {
      hv: {
        postMessage: (m: string) => {
          sent.push(m);
          seen.push(split_call(m));
          return fn(seen[seen.length - 1]!);
        },
      },
    },
  };
  return seen;
}

function emit(event: string, payload: string): void {
  (window as any).__hv_event(event, payload);
}

describe('invoke', () => {
  afterEach(() => {
    delete (window as any).webkit;
  });

  it('sends the name and JSON arguments as one string and parses the JSON reply', async () => {
    installHandler(async () => '{"a":[1,2],"b":null}');
    await expect(loose('plugin:libmpv|command', { label: 'main', n: 2, text: 'a\nb' })).resolves.toEqual({ a: [1, 2], b: null });
    await loose('plugin:libmpv|get_property');
    expect(sent).toEqual(['plugin:libmpv|command\n{"label":"main","n":2,"text":"a\\nb"}', 'plugin:libmpv|get_property\n{}']);
  });

  it('refuses a name with a newline, which would move the split', async () => {
    const seen = installHandler(async () => 'null');
    await expect(invoke('open_file_ready\nx' as CommandName)).rejects.toMatch(/invalid command name/);
    expect(seen).toEqual([]);
  });

  it.each([
    ['an Error', new Error('no such file')],
    ['a string', 'no such file'],
    ['an object with a message', { message: 'no such file' }],
  ])('rejects with the message text when the native side fails with %s', async (_, reason) => {
    installHandler(() => Promise.reject(reason));
    await expect(invoke('open_file_ready')).rejects.toBe('no such file');
  });

  it('answers raw bytes as an ArrayBuffer', async () => {
    installHandler(async () => ({ hvBytes: btoa('\x00\xff\x10') }));
    const buf = (await loose('thumb_get')) as ArrayBuffer;
    expect(buf).toBeInstanceOf(ArrayBuffer);
    expect([...new Uint8Array(buf)]).toEqual([0, 255, 16]);
  });

  it('rejects when there is no native side', async () => {
    await expect(invoke('open_file_ready')).rejects.toBe('the native side is not available');
  });
});

describe('listen', () => {
  it('delivers parsed payloads to every listener until unsubscribed', () => {
    const got: unknown[] = [];
    const offA = listen<string[]>('deep-link://new-url', (p) => got.push(['a', p]));
    listen('deep-link://new-url', (p) => got.push(['b', p]));
    emit('deep-link://new-url', '["magnet:?xt=1"]');
    offA();
    emit('deep-link://new-url', 'null');
    expect(got).toEqual([
      ['a', ['magnet:?xt=1']],
      ['b', ['magnet:?xt=1']],
      ['b', null],
    ]);
  });

  it('ignores malformed payloads and keeps going past a throwing listener', () => {
    const got: unknown[] = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    listen('halvane://open-file', () => {
      throw new Error('boom');
    });
    listen('halvane://open-file', (p) => got.push(p));
    emit('halvane://open-file', '{not json');
    emit('halvane://open-file', 'null');
    expect(got).toEqual([null]);
    spy.mockRestore();
  });
});

describe('test calls', () => {
  afterEach(() => {
    delete (window as any).webkit;
  });

  it('makes the calls together and hands back their outcomes in order', async () => {
    const seen = installHandler(async (m) => {
      if (m.cmd === 'ok') return '[true,false]';
      if (m.cmd === 'bytes') return { hvBytes: btoa('\x01\x02') };
      if (m.cmd === 'test_outcome') return 'null';
      throw 'Command nope not found';
    });
    emit('halvane://test-invoke', JSON.stringify([{ cmd: 'ok', args: { paths: ['/'] } }, { cmd: 'bytes' }, { cmd: 'nope' }]));
    await vi.waitFor(() => expect(seen.some((m) => m.cmd === 'test_outcome')).toBe(true));
    const report = JSON.parse(seen.find((m) => m.cmd === 'test_outcome')!.args);
    expect(report.outcomes).toEqual([
      { cmd: 'ok', json: [true, false] },
      { cmd: 'bytes', bytes: 2, head: [1, 2] },
      { cmd: 'nope', error: 'Command nope not found' },
    ]);
    expect(JSON.parse(seen[0]!.args)).toEqual({ paths: ['/'] });
  });

  it('runs steps in order and hands back each step as it ends', async () => {
    const seen = installHandler(async (m) => {
      if (m.cmd === 'test_outcome') return 'null';
      return JSON.stringify(m.cmd);
    });
    emit(
      'halvane://test-invoke',
      JSON.stringify({ steps: [{ calls: [{ cmd: 'a' }] }, { wait: 5, calls: [{ cmd: 'b' }, { cmd: 'c' }] }] }),
    );
    await vi.waitFor(() => expect(seen.filter((m) => m.cmd === 'test_outcome')).toHaveLength(2));
    const reports = seen.filter((m) => m.cmd === 'test_outcome').map((m) => JSON.parse(m.args));
    expect(reports[0]).toEqual({ outcomes: [{ cmd: 'a', json: 'a' }], step: 0 });
    expect(reports[1]).toEqual({ outcomes: [{ cmd: 'b', json: 'b' }, { cmd: 'c', json: 'c' }], step: 1 });
    const order = seen.map((m) => m.cmd);
    expect(order.indexOf('b')).toBeGreaterThan(order.indexOf('test_outcome'));
  });
});

describe('declared answers', () => {
  afterEach(() => {
    delete (window as any).webkit;
  });

  it.each<[string, Record<string, unknown>, unknown, string]>([
    ['torrent_dir', {}, { folder: '/t', is_default: true }, 'torrent_dir answered an unexpected shape: the answer is an object, expected a list of 2'],
    ['torrent_dir', {}, ['/t', 'yes'], 'torrent_dir answered an unexpected shape: [1] is text, expected a boolean'],
    ['torrent_list', {}, [{ folder: 'a', path: '/a', info_hash: null, name: null }], 'torrent_list answered an unexpected shape: [0].size is missing, expected a number'],
    ['net_interfaces', {}, { interfaces: [{ name: 'eth0', vpn: 'no' }], direct: null, via: null, via_vpn: false }, 'net_interfaces answered an unexpected shape: interfaces[0].vpn is text, expected a boolean'],
    ['user_mpv_conf', {}, { path: '/c', options: [['a', 1]] }, 'user_mpv_conf answered an unexpected shape: options[0][1] is a number, expected text'],
    ['torrent_status', { infoHash: 'a', index: 0 }, { state: 'live', peers: 1, peers_seen: 1, down_bps: 0, up_bps: 0, file_done: 0, file_size: 1, total_done: 0, total_size: 1 }, 'torrent_status answered an unexpected shape: error is missing, expected text or null'],
    ['cast_diagnose', { ip: '10.0.0.7' }, [{ id: 'formats', state: 'warn' }], 'cast_diagnose answered an unexpected shape: [0].detail is missing, expected text'],
    ['plugin:dialog|open', { options: {} }, 7, 'plugin:dialog|open answered an unexpected shape: the answer is a number, expected text or a list or null'],
    ['plugin:app|version', {}, null, 'plugin:app|version answered an unexpected shape: the answer is null, expected text'],
  ])('%s: a wrong shape fails the call naming the field (%#)', async (cmd, args, answer, message) => {
    installHandler(async () => JSON.stringify(answer));
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    await expect(invoke(cmd as CommandName, args)).rejects.toBe(message);
    expect(logged).toHaveBeenCalledWith(message);
    logged.mockRestore();
  });

  it('hands a right answer on unchanged, members it does not read among them', async () => {
    const answer = { interfaces: [{ name: 'eth0', extra: 1 }], direct: 'eth0', via: null, via_vpn: false, more: [1] };
    installHandler(async () => JSON.stringify(answer));
    await expect(invoke('net_interfaces')).resolves.toEqual(answer);
    installHandler(async () => '["/t",false]');
    await expect(invoke('torrent_dir')).resolves.toEqual(['/t', false]);
    // A name outside the table (only the test switch sends one) passes as it comes.
    installHandler(async () => '{"x":1}');
    await expect(invoke('undeclared_command' as CommandName)).resolves.toEqual({ x: 1 });
  });
});
