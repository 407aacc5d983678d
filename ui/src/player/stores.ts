// Stores of the screens that hang off the player page, inert until those
// screens fill them.
import { signal } from '@preact/signals';

export const LinkDialogStore = {
  // A link or torrent is being opened.
  busy: signal(false),
  ytdlpBusy: signal(false),
  ytdlpPct: signal<number | null>(null),
};

export const SettingsStore = {
  bitstream: signal(false),
};

export const SecondSubStore = {
  drawer: signal(false),
  shown: signal(true),
  delay: signal(0),
  place: signal<{ x: number; y: number; edge: 'top' | 'bottom' } | null>(null),
};

export interface TorrentFile {
  index: number;
  path: string;
  url: string;
}

export interface TorrentFileStatus {
  state: string;
  peers: number;
  down_bps: number;
  file_done: number;
  file_size: number;
}

export const TorrentStore = {
  info: signal<{ infoHash: string; files: TorrentFile[] } | null>(null),
  // The last status of the playing torrent file, for the information panel.
  status: signal<TorrentFileStatus | null>(null),
};

export const ytdlpState = signal<{ path: string | null; managed: boolean; version: string | null }>({
  path: null,
  managed: false,
  version: null,
});
