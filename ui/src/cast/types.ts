// The records the native side hands over, and the page's own casting types.

export interface CastDeviceInfo {
  id: string;
  name: string;
  model: string;
  ip: string;
  port: number;
  video: boolean | null;
}

export interface DlnaDeviceInfo {
  id: string;
  name: string;
  model: string;
  ip: string;
  control_url: string;
  rendering_url: string | null;
  mimes: string[];
}

export interface RendererStatus {
  state: string;
  error: string | null;
  time: number | null;
  duration: number | null;
  volume: number | null;
  muted: boolean;
  volume_known: boolean;
  volume_fixed: boolean;
  fetches: number;
  device: string | null;
}

export interface DiagCheck {
  id: string;
  state: string;
  detail?: string | null;
}

// One TV: a Chromecast part, a DLNA part, or both on one address.
export interface TvEntry {
  key: string;
  name: string;
  model: string;
  ip: string;
  cast?: CastDeviceInfo;
  dlna?: DlnaDeviceInfo;
}

export type Transport = 'cast' | 'dlna';
export type TransportChoice = 'auto' | Transport;
export type DeviceKind = 'tv' | 'box' | 'speaker';

export interface Verdict {
  kind: 'direct' | 'prepare' | 'refuse';
  transcodeAudio: boolean;
  reason: string | null;
}

export interface TorrentStream {
  infoHash: string;
  index: number;
  name: string;
  ext: string;
}

export type CastSource =
  | { kind: 'local'; path: string }
  | { kind: 'stream'; stream: TorrentStream }
  | { kind: 'refuse'; reason: string };

export interface CastPlan {
  src: string;
  container: string;
  verdict: Verdict;
  streaming: boolean;
}
