// The update offer in the interface: checked after start and every six hours,
// shown in the title bar, staged and swapped in place by the native updater.
import { signal } from '@preact/signals';
import { invoke, listen } from '../native';
import { toast } from '../player/toast';
import { t } from '../i18n/locale';
import { clear_resume_marker, write_resume_marker } from '../history/resume';
import { open_url } from '../native/system';

export interface UpdateOffer {
  version: string;
  body: string | null;
  inPlace: boolean;
}

export interface StagedUpdate {
  mode: string;
  version: string | null;
  files: number;
  reason: string | null;
}

export const RELEASES_URL = 'https://github.com/halvane/halvane/releases';

export const UpdateStore = {
  available: signal<UpdateOffer | null>(null),
  percent: signal<number | null>(null),
};

export function release_page(version: string | null | undefined): string {
  return version ? `${RELEASES_URL}/tag/v${version}` : `${RELEASES_URL}/latest`;
}

export async function check(): Promise<void> {
  try {
    UpdateStore.available.value = (await invoke('update_check')) ?? null;
  } catch (err) {
    console.warn('update check failed:', err);
    UpdateStore.available.value = null;
  }
}

export async function start(): Promise<void> {
  const s = UpdateStore;
  const offer = s.available.value;
  if (!offer || s.percent.value !== null) return;
  s.percent.value = 0;
  write_resume_marker();
  try {
    const unlisten = listen<number>('halvane://update-progress', (pct) => {
      if (typeof pct === 'number') s.percent.value = Math.max(0, Math.min(100, Math.round(pct)));
    });
    let staged: StagedUpdate;
    try {
      staged = await invoke('update_prepare');
    } finally {
      unlisten();
    }
    if (staged.mode === 'download' || staged.mode === 'installer') {
      // This copy cannot replace its own files: the release page has the
      // package for the system's installer.
      console.info(`update: ${staged.mode === 'download' ? 'sending a portable copy to the release page' : 'using the installer'} -`, staged.reason);
      s.percent.value = null;
      clear_resume_marker();
      toast(t('osd.update_download'));
      await open_url(release_page(staged.version ?? offer.version), 'update: opening the release page failed:');
      return;
    }
    s.percent.value = 100;
    write_resume_marker();
    await invoke('update_commit');
    clear_resume_marker();
    s.percent.value = null;
    await check();
  } catch (err) {
    clear_resume_marker();
    s.percent.value = null;
    toast(t('osd.update_failed'));
    console.warn('update failed:', err);
  }
}

