import { describe, expect, it } from 'vitest';
import {
  capabilities_text,
  cast_verdict,
  check_report,
  device_key,
  device_kind,
  dlna_location,
  dlna_mime,
  extension_of,
  merge_tvs,
  profile_for,
  profile_unavailable,
  remember_hosts,
  summary_key,
  transport_for,
  verdict_text,
} from './logic';
import type { CastDeviceInfo, CastPlan, DlnaDeviceInfo, TvEntry } from './types';

const cc = (o: Partial<CastDeviceInfo> = {}): CastDeviceInfo => ({
  id: 'cc-1', name: 'Living room', model: 'Chromecast', ip: '10.0.0.5', port: 8009, video: true, ...o,
});
const dl = (o: Partial<DlnaDeviceInfo> = {}): DlnaDeviceInfo => ({
  id: 'uuid:tv', name: 'Samsung TV', model: 'UE55', ip: '10.0.0.5',
  control_url: 'http://10.0.0.5:9197/upnp/control/AVTransport/1', rendering_url: null, mimes: ['video/x-matroska', 'video/mp4'], ...o,
});
const fmt = (what: string) => `The TV cannot play this file (${what})`;

describe('the TV list', () => {
  it('joins a Chromecast and a renderer on one address under the Chromecast', () => {
    const [e, ...rest] = merge_tvs([cc()], [dl()]);
    expect(rest).toEqual([]);
    expect(e).toMatchObject({ key: 'cc-1', name: 'Living room', model: 'Chromecast', ip: '10.0.0.5' });
    expect(e!.cast?.id).toBe('cc-1');
    expect(e!.dlna?.id).toBe('uuid:tv');
  });

  it('keeps one entry per address for repeats of either kind', () => {
    const list = merge_tvs(
      [cc(), cc({ id: 'cc-2', ip: '10.0.0.8', name: 'Bedroom' }), cc({ id: 'cc-3', name: 'Renamed' })],
      [dl({ ip: '10.0.0.9', id: 'first' }), dl({ ip: '10.0.0.9', id: 'second', name: 'Other' }), dl({ ip: '10.0.0.5', id: 'joined' })],
    );
    expect(list.map((e) => [e.key, e.name, e.ip, e.dlna?.id ?? null])).toEqual([
      ['cc-3', 'Renamed', '10.0.0.5', 'joined'],
      ['cc-2', 'Bedroom', '10.0.0.8', null],
      ['first', 'Samsung TV', '10.0.0.9', 'second'],
    ]);
  });

  it('keys a device without an id by its name and model', () => {
    expect(device_key({ id: '', name: 'Living room', model: 'X1' })).toBe('Living room|X1');
    expect(device_key({ id: 'abc', name: 'Living room', model: 'X1' })).toBe('abc');
  });

  it.each([
    ['a Chromecast box', { cast: cc() }, 'box'],
    ['a Google TV', { cast: cc({ model: 'Google TV Streamer' }) }, 'box'],
    ['a TV with Chromecast built in', { cast: cc({ model: 'BRAVIA' }) }, 'tv'],
    ['an audio-only receiver', { cast: cc({ model: 'Nest Audio', video: false }) }, 'speaker'],
    ['a receiver that does not say', { cast: cc({ model: '', video: null }) }, 'tv'],
    ['a renderer of audio only', { dlna: dl({ mimes: ['audio/mpeg'] }) }, 'speaker'],
    ['a renderer of video', { dlna: dl() }, 'tv'],
  ] as const)('%s is a %s', (_what, parts, kind) => {
    const e: TvEntry = { key: 'k', name: 'n', model: '', ip: '1.2.3.4', ...parts };
    expect(device_kind(e)).toBe(kind);
  });
});

describe('formats', () => {
  it.each([
    ['/v/film.MKV', 'mkv'],
    ['/v/a.b/film', ''],
    ['/v/.hidden', ''],
    ['C:\\v\\clip.mp4', 'mp4'],
    ['http://127.0.0.1:4000/t/aa/0/ep.webm?x=1.mp4#t', 'webm'],
  ])('the extension of %s is "%s"', (p, ext) => expect(extension_of(p)).toBe(ext));

  it('picks the first MIME of the row the renderer lists', () => {
    expect(dlna_mime(dl({ mimes: ['VIDEO/MKV', 'video/x-mkv'] }), 'mkv')).toBe('video/x-mkv');
    expect(dlna_mime(dl(), 'avi')).toBeNull();
    expect(dlna_mime(dl(), 'constructor')).toBeNull();
    expect(dlna_mime(undefined, 'mkv')).toBeNull();
  });

  it.each([
    ['mp3', ['audio/mpeg'], 'audio/mpeg'],
    ['m4a', ['audio/aac'], 'audio/aac'],
    ['opus', ['audio/ogg'], 'audio/ogg'],
    ['flac', ['audio/x-flac'], 'audio/x-flac'],
    ['wav', ['audio/wav'], 'audio/wav'],
    ['mp3', ['video/mp4'], null],
  ])('an audio file (%s) is listed by a renderer with %j', (ext, mimes, mime) => {
    expect(dlna_mime(dl({ mimes }), ext)).toBe(mime);
    const e = merge_tvs([], [dl({ mimes: ['video/mp4', ...mimes] })])[0]!;
    const plan = { container: ext, streaming: false, verdict: { kind: 'direct', transcodeAudio: false, reason: null } } as unknown as CastPlan;
    expect(summary_key(e, { transport: 'dlna', plan, sweeping: false, hls: false })).toBe(mime ? 'cast.sum_direct' : 'cast.sum_dlna_unlisted');
  });
});

describe('the Chromecast verdict', () => {
  it.each([
    ['mp4', 'h264', 'aac', { kind: 'direct', transcodeAudio: false, reason: null }],
    ['mp4', 'h264', 'dts', { kind: 'prepare', transcodeAudio: true, reason: null }],
    ['mkv', 'hevc', 'ac3', { kind: 'prepare', transcodeAudio: false, reason: null }],
    ['webm', 'vp9', '', { kind: 'direct', transcodeAudio: false, reason: null }],
    ['mkv', 'mpeg2video', 'ac3', { kind: 'refuse', transcodeAudio: false, reason: fmt('mpeg2video') }],
    ['wmv', 'h264', 'aac', { kind: 'refuse', transcodeAudio: false, reason: fmt('wmv') }],
    ['', '', '', { kind: 'refuse', transcodeAudio: false, reason: fmt('?') }],
  ])('.%s with %s and %s', (ext, video, audio, want) => {
    expect(cast_verdict(ext, video, audio, fmt)).toEqual(want);
  });

  it('reads as the session record writes it', () => {
    expect(verdict_text({ kind: 'prepare', transcodeAudio: true, reason: null })).toBe('prepare + audio transcode');
    expect(verdict_text({ kind: 'refuse', transcodeAudio: false, reason: 'x' })).toBe('refuse (x)');
  });
});

describe('the transport choice', () => {
  const both: TvEntry = merge_tvs([cc()], [dl()])[0]!;
  const castOnly: TvEntry = merge_tvs([cc()], [])[0]!;
  const dlnaOnly: TvEntry = merge_tvs([], [dl()])[0]!;
  const failed = new Set(['cc-1|mkv']);
  it.each([
    ['auto, both, a listed .mkv', 'auto', both, '/v/a.mkv', new Set<string>(), 'dlna'],
    ['auto, both, after a DLNA failure with .mkv', 'auto', both, '/v/a.mkv', failed, 'cast'],
    ['auto, both, the failure was another format', 'auto', both, '/v/a.mp4', failed, 'dlna'],
    ['auto, both, an unlisted .avi', 'auto', both, '/v/a.avi', new Set<string>(), 'cast'],
    ['auto, both, a remote URL', 'auto', both, 'https://example.org/a.mkv', new Set<string>(), 'cast'],
    ['auto, DLNA only', 'auto', dlnaOnly, '/v/a.avi', new Set<string>(), 'dlna'],
    ['auto, Chromecast only', 'auto', castOnly, '/v/a.mkv', new Set<string>(), 'cast'],
    ['dlna chosen', 'dlna', both, '/v/a.avi', failed, 'dlna'],
    ['cast chosen', 'cast', both, '/v/a.mkv', new Set<string>(), 'cast'],
    ['dlna chosen but missing', 'dlna', castOnly, '/v/a.mkv', new Set<string>(), 'cast'],
    ['cast chosen but missing', 'cast', dlnaOnly, '/v/a.mkv', new Set<string>(), 'dlna'],
  ] as const)('%s', (_what, choice, entry, path, mem, want) => {
    expect(transport_for(choice, entry, path, mem)).toBe(want);
  });

  it('finds a profile by key, else by name and model, else auto', () => {
    const profiles = { old: { transport: 'dlna' as const, name: 'Living room', model: 'Chromecast' } };
    expect(profile_for(profiles, both)).toBe('dlna');
    expect(profile_for({ 'cc-1': { transport: 'cast', name: '', model: '' }, ...profiles }, both)).toBe('cast');
    expect(profile_for({}, both)).toBe('auto');
    expect(profile_unavailable('dlna', castOnly)).toBe(true);
    expect(profile_unavailable('cast', castOnly)).toBe(false);
    expect(profile_unavailable('auto', castOnly)).toBe(false);
  });
});

describe('the summary line', () => {
  const both = merge_tvs([cc()], [dl()])[0]!;
  const castOnly = merge_tvs([cc()], [])[0]!;
  const speaker = merge_tvs([cc({ video: false })], [])[0]!;
  const plan = (o: Partial<CastPlan> & { kind?: 'direct' | 'prepare' | 'refuse' } = {}): CastPlan => ({
    src: '/v/a.mkv', container: 'mkv', streaming: false, ...o,
    verdict: { kind: o.kind ?? 'prepare', transcodeAudio: false, reason: null },
  });
  it.each([
    ['audio only', speaker, 'cast', plan(), false, false, 'cast.sum_audio_only'],
    ['the sweep still runs', castOnly, 'cast', plan(), true, false, 'cast.sum_checking'],
    ['the sweep runs, but the file plays directly', castOnly, 'cast', plan({ container: 'mp4', kind: 'direct' }), true, false, 'cast.sum_direct'],
    ['a stream the renderer lists', both, 'dlna', plan({ streaming: true }), false, false, 'cast.sum_stream'],
    ['a direct stream over Chromecast', castOnly, 'cast', plan({ streaming: true, container: 'mp4', kind: 'direct' }), false, false, 'cast.sum_stream'],
    ['a stream nobody takes as it is', castOnly, 'cast', plan({ streaming: true }), false, false, 'cast.sum_stream_wait'],
    ['DLNA, listed', both, 'dlna', plan(), false, false, 'cast.sum_direct'],
    ['DLNA, not listed', both, 'dlna', plan({ container: 'avi' }), false, false, 'cast.sum_dlna_unlisted'],
    ['a refusal', castOnly, 'cast', plan({ kind: 'refuse' }), false, false, 'cast.sum_refuse'],
    ['HLS mode', castOnly, 'cast', plan(), false, true, 'cast.sum_hls'],
    ['a preparation', castOnly, 'cast', plan(), false, false, 'cast.sum_prepare'],
    ['direct', castOnly, 'cast', plan({ kind: 'direct' }), false, false, 'cast.sum_direct'],
  ] as const)('%s', (_what, e, transport, p, sweeping, hls, want) => {
    expect(summary_key(e, { transport, plan: p, sweeping, hls })).toBe(want);
  });
});

describe('the hints and the device check', () => {
  it('remembers new addresses first, without repeats, at most eight', () => {
    expect(remember_hosts(['10.0.0.5', '10.0.0.9'], ['10.0.0.9', '10.0.0.7'])).toEqual(['10.0.0.9', '10.0.0.7', '10.0.0.5']);
    expect(remember_hosts(['a'], [])).toEqual(['a']);
    expect(remember_hosts(['1', '2', '3', '4', '5', '6', '7', '8'], ['9'])).toEqual(['9', '1', '2', '3', '4', '5', '6', '7']);
  });

  it('asks for the renderer description beside its control URL', () => {
    expect(dlna_location(dl())).toBe('http://10.0.0.5:9197/upnp/control/');
    expect(dlna_location(dl({ control_url: '/AVTransport/x' }))).toBe('/AVTransport/x');
    expect(dlna_location(dl({ control_url: 'http://h/ctl' }))).toBe('http://h/ctl/');
    expect(dlna_location(undefined)).toBeNull();
  });

  it('writes the report as the user pastes it', () => {
    const e = merge_tvs([cc()], [dl()])[0]!;
    expect(
      check_report(e, [
        { id: 'subnet', state: 'ok', detail: '10.0.0.2' },
        { id: 'cast_absent', state: 'info' },
      ]),
    ).toBe(
      'Halvane — device check\nLiving room (Chromecast)\n10.0.0.5 · transports: Chromecast, DLNA\n\n[ok] subnet: 10.0.0.2\n[info] cast_absent',
    );
    expect(check_report({ key: 'k', name: 'TV', model: 'TV', ip: '1.2.3.4', dlna: dl() }, []).split('\n').slice(1, 3)).toEqual([
      'TV',
      '1.2.3.4 · transports: DLNA',
    ]);
  });

  it('describes what a device offers for the session record', () => {
    const e = merge_tvs([cc({ video: null })], [dl({ rendering_url: 'http://x', mimes: ['video/mp4', 'audio/mpeg', 'video/mp4'] })])[0]!;
    expect(capabilities_text(e)).toBe('Cast (video out: not announced) + DLNA (3 formats; video: video/mp4; volume control)');
  });
});
