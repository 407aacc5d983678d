// Announcement media as page-local object URLs: downloaded once per page by
// the native side, which checks the host, and the digest when the feed gives
// one; a failed one is tried again at its next use.
import { invoke } from '../native';

const loads = new Map<string, Promise<string | null>>();

export function announcementMediaUrl(url: string, sha256: string | null, mime: string): Promise<string | null> {
  const key = `${url}#${sha256 ?? ''}`;
  const known = loads.get(key);
  if (known) return known;
  const load = (async () => {
    try {
      const bytes = await invoke('announce_media', { url, sha256 });
      return URL.createObjectURL(new Blob([bytes], { type: mime }));
    } catch (err) {
      console.warn('announcement media not loaded:', err);
      loads.delete(key);
      return null;
    }
  })();
  loads.set(key, load);
  return load;
}

export function forget_media_for_tests(): void {
  loads.clear();
}
