// The subtitle font manager under the font row.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { invoke } from '../native';
import { open_dialog } from '../native/dialog';
import { mpv_set_property } from '../player/mpv';
import { toast } from '../player/toast';
import { join, t } from '../i18n/locale';
import type { PanelContext } from './registry';
import { row_of, type SettingsStoreT } from './store';
import { unexpected } from '../player/unexpected';

export interface SubtitleFont {
  name: string;
  families: string[];
}

const fonts = signal<SubtitleFont[]>([]);
const busy = signal(false);

async function reload(): Promise<boolean> {
  try {
    fonts.value = await invoke('subtitle_fonts_list');
    return true;
  } catch (err) {
    toast(t('osd.font_failed'));
    console.warn('subtitle_fonts_list failed:', err);
    return false;
  }
}

const ADD_ERRORS: Record<string, string> = { font_exists: 'osd.font_exists', font_invalid: 'osd.font_invalid', font_size: 'osd.font_size' };

// mpv re-reads the folder when the property changes; unless mpv.conf names its own.
async function reread(confSetsDir: boolean, done: string): Promise<void> {
  const listed = await reload();
  if (!listed) return;
  if (confSetsDir) {
    toast(t('osd.font_override'));
    return;
  }
  try {
    const dir = await invoke('subtitle_fonts_dir');
    await mpv_set_property('sub-fonts-dir', '');
    await mpv_set_property('sub-fonts-dir', dir);
  } catch {
    // the player may not run yet; it reads the folder at start
  }
  toast(t(done));
}

async function conf_sets_dir(): Promise<boolean> {
  try {
    const conf = await invoke('user_mpv_conf');
    return conf.options.some(([k]) => k === 'sub-fonts-dir');
  } catch {
    return false;
  }
}

async function add(): Promise<void> {
  const path = await open_dialog({ filters: [{ name: t('vset.font_files'), extensions: ['otc', 'otf', 'ttc', 'ttf'] }] }).catch(unexpected('settings/fonts: open_dialog', null));
  if (!path) return;
  busy.value = true;
  try {
    await invoke('subtitle_font_add', { path });
    await reread(await conf_sets_dir(), 'osd.font_added');
  } catch (err) {
    const text = String(err);
    const key = Object.keys(ADD_ERRORS).find((k) => text.includes(k));
    toast(t(key ? ADD_ERRORS[key]! : 'osd.font_failed'));
    if (!key) console.warn('subtitle_font_add failed:', err);
  } finally {
    busy.value = false;
  }
}

function is_current(f: SubtitleFont, current: string | null): boolean {
  return current !== null && f.families.some((x) => x.toLowerCase() === current.toLowerCase());
}

async function remove(s: SettingsStoreT, f: SubtitleFont): Promise<void> {
  busy.value = true;
  try {
    await invoke('subtitle_font_remove', { name: f.name });
    const current = s.value('sub-font');
    const rest = fonts.value.filter((x) => x.name !== f.name);
    if (is_current(f, current) && !rest.some((x) => is_current(x, current))) await s.setSetting(row_of('sub-font'), null);
    await reread(await conf_sets_dir(), 'osd.font_removed');
  } catch (err) {
    toast(t('osd.font_failed'));
    console.warn('subtitle_font_remove failed:', err);
  } finally {
    busy.value = false;
  }
}

export function FontManager(ctx: PanelContext) {
  const s = ctx.store;
  useEffect(() => void reload(), []);
  const current = s.value('sub-font');
  return (
    <div class="font-manager">
      <div class="set-hint">{t('vset.fonts_hint')}</div>
      {fonts.value.length === 0 ? <div class="fonts-empty">{t('vset.fonts_empty')}</div> : null}
      {fonts.value.map((f) => {
        const mine = is_current(f, current);
        return (
          <div key={f.name} class={`font-row${mine ? ' current' : ''}`}>
            <button class="seg" aria-pressed={mine} onClick={() => void s.setSetting(row_of('sub-font'), mine ? null : f.families[0] ?? null)}>
              {f.families[0] ?? f.name}
            </button>
            <span class="set-hint">
              {f.families.length === 0 ? t('vset.font_unreadable') : f.families.length > 1 ? t('vset.font_also', { families: join(f.families.slice(1)) }) : ''}
            </span>
            <button class="btn" disabled={busy.value} onClick={() => void remove(s, f)}>
              {t('vset.font_remove')}
            </button>
          </div>
        );
      })}
      <button class="btn" disabled={busy.value} onClick={() => void add()}>
        {t('vset.font_add')}
      </button>
    </div>
  );
}
