// The torrent history's record and the start screen's row of a torrent on disk.
import type { FeedRef } from './feeds';

export interface TorrentRecord {
  infoHash: string;
  magnet: string;
  name: string;
  videos: number;
  at: number;
  // Where it came from (the catalog keeps its release here), as given.
  origin?: unknown;
  feed?: FeedRef;
  watched?: string[];
}
export interface ListEntry {
  folder: string;
  path: string;
  info_hash: string | null;
  size: number;
  name: string | null;
}
export interface TorrentRow extends ListEntry {
  known: TorrentRecord | null;
  name: string;
  magnet: string | null;
}
