import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { scripted_native, flush, type Call } from '../page_state/test_native';
import { toastState } from '../player/toast';
import { set as set_language } from '../i18n/locale';
import { color_text, create_settings_store, parse_color, row_of } from './store';
import { is_tab, register_section, sections_of, visible_tabs } from './registry';

const conf_writes = (calls: Call[]) => calls.filter((c) => c.cmd === 'mpv_conf_set').map((c) => [c.args.key, c.args.value]);
const mpv_sets = (calls: Call[]) => calls.filter((c) => c.cmd === 'plugin:libmpv|set_property').map((c) => [c.args.name, c.args.value]);

async function loaded(options: [string, string][], extra: Record<string, unknown> = {}) {
  const calls = scripted_native({ user_mpv_conf: { path: '/c/mpv.conf', options }, hdr_status: { supported: false, enabled: false }, mpv_conf_set: null, ...extra });
  const s = create_settings_store();
  expect(await s.load()).toBe(true);
  return { s, calls };
}

describe('mpv colours', () => {
  it.each([
    ['#FFFFFF', { r: 255, g: 255, b: 255, a: 255 }],
    ['#80102030', { a: 128, r: 16, g: 32, b: 48 }],
    ['1/0/0', { r: 255, g: 0, b: 0, a: 255 }],
    ['bogus', null],
    ['2/0/0', null],
  ])('%s parses', (text, want) => {
    expect(parse_color(text)).toEqual(want);
  });

  it('writes alpha first in upper case, rounded and clamped', () => {
    expect(color_text({ r: 255, g: 0.4, b: 300, a: 127.5 })).toBe('#80FF00FF');
  });
});

describe('settings store', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    set_language('en');
  });
  afterEach(() => vi.useRealTimers());

  it('reads every row from mpv.conf, unset rows as null', async () => {
    const { s } = await loaded([['sub-scale', '1.3'], ['volume', '40']]);
    expect(s.value('sub-scale')).toBe('1.3');
    expect(s.value('hwdec')).toBeNull();
    expect(s.confPath.value).toBe('/c/mpv.conf');
  });

  it('follows every slider step in mpv but writes mpv.conf once, 400 ms after the last', async () => {
    const { s, calls } = await loaded([]);
    const row = row_of('sub-scale');
    for (const v of [1.1, 1.2, 1.25]) await s.setSlider(row, v);
    expect(mpv_sets(calls)).toEqual([['sub-scale', '1.1'], ['sub-scale', '1.2'], ['sub-scale', '1.25']]);
    expect(conf_writes(calls)).toEqual([]);
    vi.advanceTimersByTime(399);
    expect(conf_writes(calls)).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(conf_writes(calls)).toEqual([['sub-scale', '1.25']]);
  });

  it('stores null for a slider back at its default and sets mpv to the default', async () => {
    const { s, calls } = await loaded([['sub-scale', '1.5']]);
    await s.setSlider(row_of('sub-scale'), 1);
    vi.advanceTimersByTime(400);
    expect(conf_writes(calls)).toEqual([['sub-scale', null]]);
    expect(mpv_sets(calls)).toEqual([['sub-scale', '1']]);
  });

  it('writes a colour back at 100 % as no line at all', async () => {
    const { s, calls } = await loaded([['sub-color', '#80FFFFFF']]);
    expect(s.sliderValue(row_of('sub-color'))).toBe(50);
    await s.setSlider(row_of('sub-color'), 100);
    vi.advanceTimersByTime(400);
    expect(conf_writes(calls)).toEqual([['sub-color', null]]);
  });

  it('shows a component colour with alpha 0.5 as 50 %', async () => {
    const { s } = await loaded([['sub-back-color', '0/0/0/0.5']]);
    expect(s.sliderValue(row_of('sub-back-color'))).toBe(50);
  });

  it('reads language lists as table codes and writes them with their three-letter forms', async () => {
    const { s, calls } = await loaded([['alang', 'rus,ru,eng']]);
    const row = row_of('alang');
    expect(s.langsOf(row)).toEqual(['ru', 'en']);
    await s.promoteLang(row, 'en');
    expect(conf_writes(calls).at(-1)).toEqual(['alang', 'en,eng,ru,rus']);
    await s.removeLang(row, 'en');
    await s.removeLang(row, 'ru');
    expect(conf_writes(calls).at(-1)).toEqual(['alang', null]);
  });

  it('keeps the new value for this run when mpv.conf cannot be written, and says so', async () => {
    const { s, calls } = await loaded([], { mpv_conf_set: new Error('read-only') });
    await s.setSetting(row_of('hwdec'), 'no');
    await flush();
    expect(mpv_sets(calls)).toEqual([['hwdec', 'no']]);
    expect(s.value('hwdec')).toBe('no');
    expect(toastState.value.toast?.text).toBe('Could not save the setting');
  });

  it('answers false when mpv.conf cannot be read', async () => {
    scripted_native({ user_mpv_conf: new Error('no config folder') });
    expect(await create_settings_store().load()).toBe(false);
  });
});

describe('tab registry', () => {
  it('shows a tab once a section is registered and draws sections by order', () => {
    const A = () => null, B = () => null;
    expect(visible_tabs()).not.toContain('tv');
    register_section({ tab: 'tv', id: 'b', order: 20, Component: B });
    register_section({ tab: 'tv', id: 'a', order: 10, Component: A });
    expect(visible_tabs()).toContain('tv');
    expect(sections_of('tv').map((s) => s.id)).toEqual(['a', 'b']);
    expect([is_tab('keys'), is_tab('about'), is_tab(null)]).toEqual([true, false, false]);
  });
});

describe('the sound output picker', () => {
  const alsa = [
    ['alsa/default', 'Default (alsa)'],
    ['alsa/sysdefault:CARD=PCH', 'HDA Intel PCH, ALC892 Analog'],
    ['alsa/hw:CARD=PCH,DEV=0', 'HDA Intel PCH, ALC892 Analog, Direct hardware device'],
    ['alsa/plughw:CARD=PCH,DEV=0', 'HDA Intel PCH, ALC892 Analog, Hardware device with all software conversions'],
    ['alsa/dmix:CARD=PCH,DEV=0', 'HDA Intel PCH, ALC892 Analog, Direct sample mixing device'],
    ['alsa/lavrate', 'Rate Converter Plugin Using Libav/FFmpeg Library'],
    ['alsa/jack', 'JACK Audio Connection Kit'],
  ];
  const server = (kind: string) => [
    [`${kind}/alsa_output.pci-0000_00_1f.3.analog-stereo`, 'Built-in Audio Analog Stereo'],
    [`${kind}/bluez_output.AA_BB.1`, 'Headphones'],
  ];
  it.each([
    ['a sound server: its own devices', [...server('pulse'), ...alsa], null,
      ['Autoselect device', 'Built-in Audio Analog Stereo', 'Headphones']],
    ['two drivers of one server: the first listed, each device once', [...server('pipewire'), ...server('pulse'), ...alsa], null,
      ['Autoselect device', 'Built-in Audio Analog Stereo', 'Headphones']],
    ['no sound server: each card\'s default', alsa, null, ['Autoselect device', 'Default (alsa)', 'HDA Intel PCH, ALC892 Analog']],
    ['a device chosen in mpv.conf stays', [...server('pulse'), ...alsa], 'alsa/hw:CARD=PCH,DEV=0',
      ['Autoselect device', 'Built-in Audio Analog Stereo', 'Headphones', 'HDA Intel PCH, ALC892 Analog, Direct hardware device']],
  ] as const)('%s', async (_name, list, chosen, want) => {
    const entries = [['auto', 'Autoselect device'], ...list];
    const props: Record<string, unknown> = { 'audio-device-list/count': entries.length };
    entries.forEach(([n, d], i) => {
      props[`audio-device-list/${i}/name`] = n;
      props[`audio-device-list/${i}/description`] = d;
    });
    const { s } = await loaded(chosen ? [['audio-device', chosen]] : [], {
      'plugin:libmpv|get_property': (a: { name: string }) => props[a.name],
    });
    expect(s.audioDevices.value.map((d) => d.description)).toEqual(want);
  });
});
