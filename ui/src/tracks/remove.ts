// Removing an external subtitle track; a file the program downloaded goes too.
import { t } from '../i18n/locale';
import { forget_downloaded_sub, is_downloaded_sub } from '../history/titles';
import { invoke } from '../native';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { remove_external_sub } from './choose';

export async function remove_subtitle(id: number): Promise<void> {
  const track = PlayerStore.subTracks.value.find((x) => x.id === id);
  if (!track || !(await remove_external_sub(track))) return;
  const file = track.path;
  if (file && is_downloaded_sub(file)) {
    try {
      await invoke('subs_delete_file', { path: file });
      forget_downloaded_sub(file);
      toast(t('osd.sub_deleted'));
      return;
    } catch (err) {
      console.error('deleting the subtitle file failed:', err);
    }
  }
  toast(t('osd.sub_removed'));
}
