// Saving the current frame under the Pictures folder and copying it to the
// clipboard; libmpv takes the picture.
import { t } from '../i18n/locale';
import { invoke } from '../native';
import { base_name, format_time_file, strip_extension } from '../player/format';
import { mpv_command, mpv_get_property, mpv_set_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { unexpected } from '../player/unexpected';

const UNSAFE = /[\\/:*?"<>|]/g;

// "<name>_HH-MM-SS.mmm.png": the file's own name, made safe and cut to 80
// characters, then the position.
export function screenshot_name(path: string, pos: number): string {
  const stem = [...strip_extension(base_name(path)).replace(UNSAFE, '_')].slice(0, 80).join('') || 'frame';
  return `${stem}_${format_time_file(pos)}.png`;
}

export function join_path(folder: string, name: string): string {
  return folder.endsWith('/') ? folder + name : `${folder}/${name}`;
}

export async function save_frame(subs: boolean): Promise<void> {
  const path = PlayerStore.filePath.value;
  if (!PlayerStore.hasFile.value || !path) return;
  toast(t('osd.shot_saving'), { sticky: true });
  try {
    const dir = await invoke('screenshot_dir');
    const name = screenshot_name(path, PlayerStore.timePos.value);
    await mpv_command('screenshot-to-file', [join_path(dir, name), subs ? 'subtitles' : 'video']);
    toast(t('osd.shot_saved'), { sub: `${base_name(dir)}/${name}` });
  } catch (err) {
    console.error('screenshot failed:', err);
    toast(t('osd.shot_failed'));
  }
}

// A quick uncompressed PNG for the clipboard; the user's settings come back after.
const CLIP_OPTIONS: [string, string][] = [
  ['screenshot-png-compression', '0'],
  ['screenshot-png-filter', '0'],
  ['screenshot-high-bit-depth', 'no'],
];

export async function copy_frame_to_clipboard(): Promise<void> {
  if (!PlayerStore.hasFile.value) return;
  toast(t('osd.shot_copying'), { sticky: true });
  const saved: [string, string][] = [];
  try {
    const file = await invoke('screenshot_clip_path');
    for (const [name, value] of CLIP_OPTIONS) {
      const before = await mpv_get_property<string>(name, 'string').catch(unexpected('frames/frame: mpv_get_property', null));
      if (typeof before === 'string') saved.push([name, before]);
      await mpv_set_property(name, value).catch(unexpected('frames/frame: mpv_set_property'));
    }
    await mpv_command('screenshot-to-file', [file, 'video']);
    await invoke('screenshot_to_clipboard', { path: file });
    toast(t('osd.shot_copied'));
  } catch (err) {
    console.error('copy frame failed:', err);
    toast(t('osd.shot_failed'));
  } finally {
    for (const [name, value] of saved) await mpv_set_property(name, value).catch(unexpected('frames/frame: mpv_set_property'));
  }
}
