// The mpv option rows of the settings dialog: their values, applied to the
// running player at once and written to the user's mpv.conf one line at a time.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { mpv_get_property, mpv_set_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { SettingsStore as PlayerSettings } from '../player/stores';
import { toast } from '../player/toast';
import { refresh_audio_output } from '../audio/outputs';
import { expand_lang_codes, parse_lang_list } from '../tracks/languages';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export type Tab = 'video' | 'audio' | 'subs';
export type Group = 'picture' | 'online' | 'decode' | 'audio' | 'choice' | 'look' | 'fonts';
export interface Choice {
  value: string | null;
  // A dictionary key, or a fixed label when `fixed`.
  label: string;
  fixed?: boolean;
}

interface Base {
  tab: Tab;
  key: string;
  group: Group;
  label: string;
  hint?: string;
  liveDefault: string;
}
export type Row =
  | (Base & { kind: 'segmented'; choices: Choice[] })
  | (Base & { kind: 'devices' })
  | (Base & { kind: 'langs' })
  | (Base & { kind: 'slider'; min: number; max: number; step: number; decimals: number; suffix?: string })
  | (Base & { kind: 'opacity'; min: number; max: number; step: number; decimals: number })
  | (Base & { kind: 'text'; placeholder: string });

const fixed = (value: string, label = value): Choice => ({ value, label, fixed: true });
const keyed = (value: string | null, label: string): Choice => ({ value, label });

// mpv lists every output of every driver, ALSA's plugins among them. Offered
// are "auto", the devices of the sound server (the first of its drivers mpv
// lists), without one each card's default, and the device the user chose.
const SERVER_DRIVERS = ['pipewire', 'pulse'];
const driver_of = (name: string): string => name.slice(0, Math.max(0, name.indexOf('/')));

export function offered_devices(all: readonly AudioDevice[], chosen: string | null): AudioDevice[] {
  const server = all.map((d) => driver_of(d.name)).find((k) => SERVER_DRIVERS.includes(k));
  const keep = (n: string): boolean =>
    n === 'auto' ||
    n === chosen ||
    (server ? driver_of(n) === server : n === 'alsa/default' || n.startsWith('alsa/sysdefault:'));
  return all.filter((d) => keep(d.name));
}

export const SETTINGS: readonly Row[] = [
  { kind: 'segmented', tab: 'video', group: 'picture', key: 'target-colorspace-hint', liveDefault: 'no', label: 'vset.hdr', hint: 'vset.hdr_hint_win',
    choices: [keyed(null, 'vset.hdr_sdr'), keyed('auto', 'vset.hdr_auto')] },
  { kind: 'segmented', tab: 'video', group: 'picture', key: 'tone-mapping', liveDefault: 'spline', label: 'vset.tonemap', hint: 'vset.tonemap_hint',
    choices: [{ value: null, label: 'spline', fixed: true }, fixed('bt.2446a'), fixed('bt.2390')] },
  { kind: 'segmented', tab: 'video', group: 'online', key: 'ytdl-format', liveDefault: '', label: 'vset.quality', hint: 'vset.quality_hint',
    choices: [keyed(null, 'vset.quality_best'), fixed('bestvideo[height<=?1080]+bestaudio/best', '1080p'), fixed('bestvideo[height<=?720]+bestaudio/best', '720p')] },
  { kind: 'segmented', tab: 'video', group: 'decode', key: 'hwdec', liveDefault: 'auto-safe', label: 'vset.hwdec',
    choices: [keyed(null, 'vset.hwdec_auto'), keyed('no', 'vset.hwdec_sw')] },
  { kind: 'segmented', tab: 'audio', group: 'audio', key: 'audio-spdif', liveDefault: '', label: 'vset.spdif', hint: 'vset.spdif_hint',
    choices: [keyed(null, 'vset.spdif_off'), fixed('ac3,eac3', 'AC3/EAC3'), fixed('ac3,eac3,truehd', '+ TrueHD')] },
  { kind: 'segmented', tab: 'audio', group: 'audio', key: 'replaygain', liveDefault: 'no', label: 'vset.replaygain', hint: 'vset.replaygain_hint',
    choices: [keyed(null, 'vset.replaygain_off'), keyed('track', 'vset.replaygain_track'), keyed('album', 'vset.replaygain_album')] },
  { kind: 'devices', tab: 'audio', group: 'audio', key: 'audio-device', liveDefault: 'auto', label: 'vset.device', hint: 'vset.device_hint' },
  { kind: 'langs', tab: 'audio', group: 'audio', key: 'alang', liveDefault: '', label: 'vset.alang', hint: 'vset.lang_hint' },
  { kind: 'langs', tab: 'subs', group: 'choice', key: 'slang', liveDefault: '', label: 'vset.slang', hint: 'vset.lang_hint' },
  { kind: 'segmented', tab: 'subs', group: 'choice', key: 'subs-with-matching-audio', liveDefault: 'yes', label: 'vset.subs_matching', hint: 'vset.subs_matching_hint',
    choices: [keyed(null, 'vset.subs_matching_yes'), keyed('forced', 'vset.subs_matching_forced'), keyed('no', 'vset.subs_matching_no')] },
  { kind: 'segmented', tab: 'subs', group: 'choice', key: 'sid', liveDefault: 'auto', label: 'vset.subs_default',
    choices: [keyed(null, 'vset.subs_on'), keyed('no', 'vset.subs_off')] },
  { kind: 'slider', tab: 'subs', group: 'look', key: 'sub-scale', liveDefault: '1', label: 'vset.sub_scale', min: 0.5, max: 2, step: 0.05, decimals: 2, suffix: '×' },
  { kind: 'text', tab: 'subs', group: 'fonts', key: 'sub-font', liveDefault: 'sans-serif', label: 'vset.sub_font', hint: 'vset.sub_font_hint', placeholder: 'vset.sub_font_default' },
  { kind: 'slider', tab: 'subs', group: 'look', key: 'sub-pos', liveDefault: '100', label: 'vset.sub_pos', hint: 'vset.sub_pos_hint', min: 0, max: 150, step: 1, decimals: 0 },
  { kind: 'slider', tab: 'subs', group: 'look', key: 'sub-border-size', liveDefault: '1.65', label: 'vset.sub_border', min: 0, max: 5, step: 0.05, decimals: 2 },
  { kind: 'segmented', tab: 'subs', group: 'look', key: 'sub-border-style', liveDefault: 'outline-and-shadow', label: 'vset.sub_style', hint: 'vset.sub_style_hint',
    choices: [keyed(null, 'vset.sub_style_outline'), keyed('background-box', 'vset.sub_style_box')] },
  { kind: 'opacity', tab: 'subs', group: 'look', key: 'sub-color', liveDefault: '#FFFFFFFF', label: 'vset.sub_text_opacity', min: 10, max: 100, step: 1, decimals: 0 },
  { kind: 'opacity', tab: 'subs', group: 'look', key: 'sub-back-color', liveDefault: '#AF000000', label: 'vset.sub_back_opacity', hint: 'vset.sub_back_opacity_hint', min: 0, max: 100, step: 1, decimals: 0 },
];

export function row_of(key: string): Row {
  const r = SETTINGS.find((x) => x.key === key);
  if (!r) throw new Error(`no settings row ${key}`);
  return r;
}

// mpv colours: "#RRGGBB", "#AARRGGBB" or "r/g/b[/a]" with 0..1 components.
export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

export function parse_color(text: string | null | undefined): Rgba | null {
  if (!text) return null;
  const s = text.trim();
  let m = /^#([0-9a-f]{6}|[0-9a-f]{8})$/i.exec(s);
  if (m) {
    const hex = m[1]!;
    const n = (i: number) => parseInt(hex.slice(i, i + 2), 16);
    return hex.length === 6 ? { r: n(0), g: n(2), b: n(4), a: 255 } : { a: n(0), r: n(2), g: n(4), b: n(6) };
  }
  m = /^([0-9.]+)\/([0-9.]+)\/([0-9.]+)(?:\/([0-9.]+))?$/.exec(s);
  if (!m) return null;
  const parts = [m[1], m[2], m[3], m[4] ?? '1'].map(Number);
  if (parts.some((p) => !Number.isFinite(p) || p < 0 || p > 1)) return null;
  const [r, g, b, a] = parts.map((p) => p * 255) as [number, number, number, number];
  return { r, g, b, a };
}

export function color_text(c: Rgba): string {
  const h = (v: number) => Math.max(0, Math.min(255, Math.round(v))).toString(16).toUpperCase().padStart(2, '0');
  return `#${h(c.a)}${h(c.r)}${h(c.g)}${h(c.b)}`;
}

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));
const round_to = (n: number, decimals: number) => Number(n.toFixed(decimals));

export interface AudioDevice {
  name: string;
  description: string;
}

export interface HdrStatus {
  supported: boolean;
  enabled: boolean;
}

const WRITE_DELAY_MS = 400;

export function create_settings_store() {
  const s = {
    settingsValues: signal<Record<string, string | null>>({}),
    displayHdr: signal<HdrStatus | null>(null),
    audioDevices: signal<AudioDevice[]>([]),
    langPickerFor: signal<string | null>(null),
    langQuery: signal(''),
    confPath: signal<string | null>(null),
  };
  const timers = new Map<string, ReturnType<typeof setTimeout>>();

  const value = (key: string): string | null => s.settingsValues.value[key] ?? null;

  async function write(key: string, v: string | null): Promise<void> {
    try {
      await invoke('mpv_conf_set', { key, value: v });
    } catch (err) {
      toast(t('osd.setting_failed'));
      console.warn('mpv_conf_set failed:', err);
    }
  }

  async function loadAudioDevices(): Promise<void> {
    try {
      const count = await mpv_get_property<number>('audio-device-list/count', 'int64');
      const all: AudioDevice[] = [];
      for (let i = 0; i < count; i++) {
        const name = await mpv_get_property<string>(`audio-device-list/${i}/name`, 'string').catch(unexpected('settings/store: mpv_get_property', ''));
        if (!name) continue;
        const desc = (await mpv_get_property<string>(`audio-device-list/${i}/description`, 'string').catch(unexpected('settings/store: mpv_get_property', ''))).trim() || name;
        all.push({ name, description: desc });
      }
      const out: AudioDevice[] = [];
      const seen = new Set<string>();
      for (const d of offered_devices(all, value('audio-device'))) {
        if (seen.has(d.description)) continue;
        seen.add(d.description);
        out.push(d);
      }
      s.audioDevices.value = out;
    } catch {
      s.audioDevices.value = [];
    }
  }

  async function refreshHdrStatus(): Promise<void> {
    let st: HdrStatus;
    try {
      st = await invoke('hdr_status');
    } catch {
      return;
    }
    const before = s.displayHdr.value;
    s.displayHdr.value = st;
    if (before === null || before.enabled === st.enabled) return;
    toast(t(st.enabled ? 'osd.display_hdr' : 'osd.display_sdr'));
    const hint = value('target-colorspace-hint');
    if (!PlayerStore.filePath.value || hint === null || hint === 'no') return;
    try {
      await mpv_set_property('target-colorspace-hint', 'no');
      await mpv_set_property('target-colorspace-hint', hint);
    } catch (err) {
      console.warn('hdr re-hint failed:', err);
    }
  }

  // Answers false when mpv.conf could not be read.
  async function load(): Promise<boolean> {
    let conf: { path: string; options: [string, string][] };
    try {
      conf = await invoke('user_mpv_conf');
    } catch (err) {
      console.error('reading the settings failed:', err);
      return false;
    }
    s.confPath.value = conf.path;
    const opts = new Map(conf.options);
    const values: Record<string, string | null> = {};
    for (const r of SETTINGS) values[r.key] = opts.get(r.key) ?? null;
    s.settingsValues.value = values;
    await Promise.all([loadAudioDevices(), refreshHdrStatus()]);
    return true;
  }

  async function setSetting(row: Row, v: string | null, debounced = false): Promise<void> {
    s.settingsValues.value = { ...s.settingsValues.value, [row.key]: v };
    const pending = timers.get(row.key);
    if (pending !== undefined) clearTimeout(pending);
    timers.delete(row.key);
    if (debounced) {
      timers.set(row.key, setTimeout(() => {
        timers.delete(row.key);
        void write(row.key, v);
      }, WRITE_DELAY_MS));
    }
    try {
      await mpv_set_property(row.key, v ?? row.liveDefault);
      if (row.key === 'audio-device') await refresh_audio_output();
      if (row.key === 'audio-spdif') {
        PlayerSettings.bitstream.value = !!(await mpv_get_property<string>('audio-spdif', 'string').catch(unexpected('settings/store: mpv_get_property audio-spdif', '')));
      }
    } catch {
      // The player may not run; the line is still written.
    }
    if (!debounced) await write(row.key, v);
  }

  // Pending slider writes go out at once when the dialog closes.
  function flush(): void {
    for (const [key, timer] of timers) {
      clearTimeout(timer);
      void write(key, value(key));
    }
    timers.clear();
  }

  function langsOf(row: Row): string[] {
    return parse_lang_list(value(row.key) ?? '');
  }

  function setLangs(row: Row, list: string[]): Promise<void> {
    return setSetting(row, list.length ? expand_lang_codes(list) : null);
  }

  function addLang(row: Row, code: string): Promise<void> {
    const list = langsOf(row);
    s.langPickerFor.value = null;
    s.langQuery.value = '';
    return list.includes(code) ? Promise.resolve() : setLangs(row, [...list, code]);
  }

  function removeLang(row: Row, code: string): Promise<void> {
    return setLangs(row, langsOf(row).filter((c) => c !== code));
  }

  function promoteLang(row: Row, code: string): Promise<void> {
    return setLangs(row, [code, ...langsOf(row).filter((c) => c !== code)]);
  }

  function sliderValue(row: Row): number {
    if (row.kind === 'opacity') {
      const c = parse_color(value(row.key)) ?? parse_color(row.liveDefault);
      if (!c) return 100;
      return clamp(Math.round((c.a / 255) * 100), row.min, row.max);
    }
    if (row.kind !== 'slider') return 0;
    const n = Number(value(row.key) ?? row.liveDefault);
    return Number.isFinite(n) ? clamp(n, row.min, row.max) : Number(row.liveDefault);
  }

  function setSlider(row: Row, n: number): Promise<void> {
    if (row.kind === 'opacity') {
      const pct = round_to(n, row.decimals);
      const base = parse_color(value(row.key)) ?? parse_color(row.liveDefault) ?? { r: 255, g: 255, b: 255, a: 255 };
      const text = color_text({ ...base, a: (pct / 100) * 255 });
      return setSetting(row, text === color_text(parse_color(row.liveDefault)!) ? null : text, true);
    }
    if (row.kind !== 'slider') return Promise.resolve();
    const v = round_to(n, row.decimals);
    const same = Math.abs(v - Number(row.liveDefault)) < 1e-9;
    return setSetting(row, same ? null : String(v), true);
  }

  return { ...s, value, load, loadAudioDevices, refreshHdrStatus, setSetting, flush, langsOf, setLangs, addLang, removeLang, promoteLang, sliderValue, setSlider };
}

export type SettingsStoreT = ReturnType<typeof create_settings_store>;
