// The records the catalog commands answer with.
export interface CatalogItem {
  kind: 'movie' | 'tv';
  id: number;
  title: string;
  original_title: string;
  year: number | null;
  poster: string | null;
  overview: string;
  rating: number;
}

export interface CatalogDetails extends CatalogItem {
  seasons: number[];
  runtime: number | null;
  genres: string[];
}

export interface CatalogRelease {
  title: string;
  tracker: string;
  size: number;
  seeders: number;
  peers: number;
  quality: number;
  video_type: string;
  voices: string[];
  seasons: number[];
  magnet: string;
  torrent: string;
  created: string;
  url: string;
}

export interface CatalogConfig {
  indexer: string;
  disabled: boolean;
  notice: string;
}

export interface FetchedTorrent {
  magnet: string | null;
  info_hash: string | null;
  name: string | null;
}

// What the torrent history keeps of a torrent started from the catalog.
export interface TorrentOrigin {
  url: string;
  title: string;
  original: string;
  year: number | null;
  season: number | null;
  quality: number;
  release: string;
}

export type Phase = 'idle' | 'loading' | 'ready' | 'failed';
export type ReleaseSort = 'quality' | 'seeders' | 'size';
export type Floor = 0 | 720 | 1080 | 2160;
