// The picture tools and file actions, handed to the page's routing and menus.
import { effect } from '@preact/signals';
import { invoke } from '../native';
import { t } from '../i18n/locale';
import { toast } from '../player/toast';
import { ops } from '../ops/ops';
import { links } from '../page_state/links';
import { restore_picture } from '../adjust/adjust';
import { choose_crop, restore_crop, type CropMode } from '../crop/crop';
import { copy_frame_to_clipboard, save_frame } from '../frames/frame';
import { parts } from './page_parts';
import { PlayerStore } from '../player/store';
import { trash_playing_file } from '../trash/trash';
import { recheck_strong, restore_upscale, set_shader_folder, upscale_prepare_start } from '../upscale/upscale';

const quiet = (p: Promise<unknown>) => void p.catch((err: unknown) => console.error('opener failed:', err));

export function tools_start(): () => void {
  Object.assign(links, { restoreCrop: restore_crop, restorePicture: restore_picture, restoreUpscale: restore_upscale });
  parts.set_shader_dir = (dir: string) => void set_shader_folder(dir);
  Object.assign(ops, {
    screenshot: (subs: boolean) => void save_frame(subs),
    copyFrame: () => void copy_frame_to_clipboard(),
    setCrop: (mode: string) => void choose_crop(mode as CropMode),
    // No file manager answering is said, with the reason, not only logged.
    reveal: (path: string) =>
      void invoke('plugin:opener|reveal_item_in_dir', { path }).catch((err: unknown) => {
        console.error('reveal failed:', err);
        toast(t('ctx.reveal_failed'), { sub: String(err) });
      }),
    openDefaultApps: () => quiet(invoke('open_default_apps')),
    trashFile: () => void trash_playing_file(),
  });
  // A new video size can change what "Strong" uses.
  let last = '';
  const sized = effect(() => {
    const { w, h } = PlayerStore.decoded.value;
    const size = `${w}x${h}`;
    if (size !== last) {
      last = size;
      recheck_strong();
    }
  });
  const preparing = upscale_prepare_start();
  return () => {
    sized();
    preparing();
  };
}
