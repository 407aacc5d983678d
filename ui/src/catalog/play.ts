// One click plays the chosen release: the torrent service adds it and the
// largest video file's local stream plays like any other link.
import { invoke } from '../native';
import { open_paths } from '../open/open';
import { TorrentStore } from '../player/stores';
import { VIDEO_EXTENSIONS } from '../player/extensions';
import { extension } from '../player/format';

interface TorrentAdded {
  info_hash: string;
  name: string | null;
  files: { index: number; path: string; size: number; url: string }[];
}

const DEFAULT_PREFS = { seeding: false, portForward: false, encryption: 'on', proxy: '', route: { kind: 'auto' } };

export async function play_release(link: string): Promise<void> {
  const added = await invoke('torrent_add', { source: link, prefs: DEFAULT_PREFS });
  const videos = added.files.filter((f) => VIDEO_EXTENSIONS.includes(extension(f.path)));
  const pool = videos.length ? videos : added.files;
  const file = pool.reduce((a, b) => (b.size > a.size ? b : a), pool[0]!);
  if (!file) throw 'no_video';
  TorrentStore.info.value = { infoHash: added.info_hash, files: added.files };
  await open_paths([file.url]);
}
