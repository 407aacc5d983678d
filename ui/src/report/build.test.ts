import { describe, expect, it } from 'vitest';
import { byte_size, record_names, report_file_name, report_text, settings_lines, type ReportInput } from './build';

const store = (m: Record<string, string>) => (k: string) => m[k] ?? null;

function input(over: Partial<ReportInput> = {}): ReportInput {
  return {
    now: new Date(Date.UTC(2026, 0, 2, 3, 4, 5)),
    version: '1.52.0',
    diag: {
      native: ['[startup] open-file limit: 4096'], native_dropped: 0, capture: 'on', mpv_log: null,
      os: 'Debian GNU/Linux 12', arch: 'x86_64', translated: false, portable: false, installed: true, ffmpeg: '5.1.6',
      secrets: [], state: { verbose: false, since: null, from_env: false },
    },
    mpv: { mpvVersion: 'mpv 0.35.1', ffmpegVersion: '5.1.6', vo: 'libmpv', ao: 'pulse', hwdec: 'auto-safe' },
    mpvStarted: true, mpvStartError: null, confRefused: null, confOptions: [], language: 'en',
    playback: null, cast: null, storage: store({}), ui: { lines: [], dropped: 0 }, privates: [],
    ...over,
  };
}

describe('report text', () => {
  it('lays out the summary and ends with nothing replaced', () => {
    const text = report_text(input());
    expect(text.split('\n').slice(0, 8)).toEqual([
      'Halvane issue report',
      'Generated 2026-01-02 03:04:05 UTC. Paths, file names, links, addresses, device names and identifiers are replaced',
      '(<path>.mkv, lan-1, uuid-1, <device>, …) before this text is shown; it is shared only as shown.',
      '',
      '## Summary',
      'Version:      1.52.0',
      'OS:           Debian GNU/Linux 12, x86_64',
      'Copy:         installed',
    ]);
    expect(text).toContain('\n## Playback\nSource: nothing open\n');
    expect(text).toContain('\n## Settings\n(defaults)\n');
    expect(text).toContain('\n## mpv log\n(no log file found)\n## Replaced\nnothing\n');
  });

  it('redacts the whole text and counts what it replaced', () => {
    const text = report_text(input({
      diag: { ...input().diag, native: ['[cast] connecting to 192.168.1.20:8009', '[diag] home /home/anna'], secrets: [{ kind: 'home', value: '/home/anna' }] },
      ui: { lines: ['12:00:00.000 [warn] cannot open /home/anna/film.mkv'], dropped: 3 },
    }));
    expect(text).toContain('## Interface log (1 lines, 3 older dropped)\n12:00:00.000 [warn] cannot open <path>.mkv');
    expect(text).toContain('[cast] connecting to lan-1:8009');
    expect(text).not.toContain('anna');
    expect(text.trimEnd().split('\n').at(-1)).toMatch(/^path ×2, lan ×1$/);
  });

  it('summarises stored settings without their private values', () => {
    const lines = settings_lines(store({
      'halvane.locale': 'ru',
      'halvane.window': JSON.stringify({ v: 3, remember: true, geometry: { x: 1 }, autoHide: 'always' }),
      'halvane.relay': 'wss://relay.example.org',
      'halvane.torrent': JSON.stringify({ proxy: 'socks5://u:p@h', seeding: false, route: { kind: 'auto' } }),
      'halvane.keys': '{}',
    }));
    expect(lines).toEqual([
      'locale: ru',
      'window: v=3 remember=true geometry={x=1} autoHide=always',
      'torrent: proxy=set seeding=false route={kind=auto}',
      'relay: set',
      'keys: (empty)',
    ]);
  });

  it('names sizes and the saved file as written', () => {
    expect([byte_size(512 * 1024), byte_size(3 * 1024 * 1024 + 100)]).toEqual(['512 KiB', '3.0 MiB']);
    expect(report_file_name(new Date(Date.UTC(2026, 11, 15, 9, 8, 7)))).toBe('halvane-report-20261215-090807.txt');
  });
});

describe('stored device names', () => {
  it.each([
    ['profiles as the cast menu stores them', { 'cast:abc': { transport: 'dlna', name: 'Living room TV', model: 'X1' }, 'dlna:uuid-9': { transport: 'auto', name: 'Bedroom' } }, ['Living room TV', 'Bedroom']],
    ['a record without a name', { k: { transport: 'auto' } }, ['']],
    ['a list is not the stored shape', [{ name: 'Kitchen' }], []],
    ['unreadable', null, []],
  ])('%s', (_, value, names) => {
    expect(record_names(value)).toEqual(names);
  });
});
