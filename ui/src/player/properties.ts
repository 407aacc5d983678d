// The observed mpv properties and the one place that writes them into
// PlayerStore.
import type { MpvFormat } from './mpv';
import { feed_drop_counter, PlayerStore } from './store';
import { time_pos_changed } from './waits';

export interface Observed {
  name: string;
  format: MpvFormat;
  nullable: boolean;
  tick: boolean;
}

const O = (name: string, format: MpvFormat, nullable: boolean, tick: boolean): Observed => ({ name, format, nullable, tick });

export const OBSERVED: Observed[] = [
  O('pause', 'flag', false, true),
  O('time-pos', 'double', true, false),
  O('duration', 'double', true, false),
  O('filename', 'string', true, false),
  O('path', 'string', true, false),
  O('media-title', 'string', true, false),
  O('volume', 'double', false, true),
  O('mute', 'flag', false, true),
  O('speed', 'double', false, true),
  O('loop-file', 'string', true, false),
  O('eof-reached', 'flag', true, true),
  O('playlist-pos', 'int64', false, true),
  O('playlist-count', 'int64', false, true),
  O('dwidth', 'int64', true, false),
  O('dheight', 'int64', true, false),
  O('video-out-params/rotate', 'int64', true, true),
  O('sub-delay', 'double', true, true),
  O('audio-delay', 'double', true, true),
  O('sub-speed', 'double', true, true),
  O('vo-configured', 'flag', false, true),
  O('track-list/count', 'int64', true, false),
  O('chapter-list/count', 'int64', true, false),
  O('chapter', 'int64', true, true),
  O('sub-text', 'string', true, false),
  O('user-data/sublines/second', 'string', true, false),
  O('user-data/sublines/main', 'string', true, false),
  O('cache-buffering-state', 'int64', true, false),
  O('paused-for-cache', 'flag', true, true),
  O('ab-loop-a', 'string', true, true),
  O('ab-loop-b', 'string', true, true),
  O('video-rotate', 'int64', true, true),
  O('video-aspect-override', 'double', true, true),
  O('panscan', 'double', true, true),
  O('video-crop', 'string', true, true),
  O('frame-drop-count', 'int64', true, true),
  O('decoder-frame-drop-count', 'int64', true, true),
  O('video-params/gamma', 'string', true, true),
  ...['w', 'h', 'dw', 'dh', 'rotate'].map((k) => O(`video-params/${k}`, 'int64', true, true)),
  ...['w', 'h', 'ml', 'mr', 'mt', 'mb'].map((k) => O(`osd-dimensions/${k}`, 'int64', true, true)),
];

export function observed_properties(): Record<string, MpvFormat> {
  const out: Record<string, MpvFormat> = {};
  for (const o of OBSERVED) out[o.name] = o.format;
  return out;
}

const num = (v: unknown, dflt: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : dflt);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const flag = (v: unknown, dflt: boolean): boolean => (typeof v === 'boolean' ? v : dflt);

function loop_point(v: unknown): number | null {
  if (v === null || v === undefined || v === '' || v === 'no') return null;
  const n = typeof v === 'number' ? v : Number(v);
  return Number.isFinite(n) ? n : null;
}

// What follows the track and chapter lists' changes: the tracks' and the
// chapters' own readers, handed in by the page at its start.
export interface PropertyPorts {
  trackListChanged(): void;
  chapterListChanged(): void;
}

export const propertyHooks = {} as PropertyPorts;

export function wire_properties(ports: PropertyPorts): void {
  Object.assign(propertyHooks, ports);
}

export let lastTimePosAt: number | null = null;

export function apply_property(name: string, data: unknown): void {
  const s = PlayerStore;
  try {
    switch (name) {
      case 'pause': s.paused.value = flag(data, s.paused.value); break;
      case 'time-pos':
        s.timePos.value = num(data, 0);
        lastTimePosAt = performance.now();
        time_pos_changed();
        break;
      case 'duration': s.duration.value = num(data, 0); break;
      case 'filename': s.filename.value = str(data); break;
      case 'path': s.filePath.value = str(data); break;
      case 'media-title': s.mediaTitle.value = str(data); break;
      case 'volume': s.volume.value = num(data, s.volume.value); break;
      case 'mute': s.muted.value = flag(data, s.muted.value); break;
      case 'speed': s.speed.value = num(data, s.speed.value); break;
      case 'eof-reached': s.eofReached.value = flag(data, false); break;
      case 'playlist-pos': s.playlistPos.value = num(data, s.playlistPos.value); break;
      case 'playlist-count': s.playlistCount.value = num(data, s.playlistCount.value); break;
      case 'dwidth': s.videoW.value = num(data, 0); break;
      case 'dheight': s.videoH.value = num(data, 0); break;
      case 'video-out-params/rotate': s.voRotate.value = num(data, 0); break;
      case 'sub-delay': s.subDelay.value = num(data, 0); break;
      case 'audio-delay': s.audioDelay.value = num(data, 0); break;
      case 'sub-speed': s.subSpeed.value = num(data, 1); break;
      case 'vo-configured': s.voConfigured.value = flag(data, s.voConfigured.value); break;
      case 'track-list/count': propertyHooks.trackListChanged(); break;
      case 'chapter-list/count': propertyHooks.chapterListChanged(); break;
      case 'chapter': s.chapterIndex.value = num(data, -1); break;
      case 'sub-text': s.subText.value = str(data) ?? ''; break;
      case 'user-data/sublines/second': s.secondBox.value = str(data) ?? ''; break;
      case 'user-data/sublines/main': s.mainBox.value = str(data) ?? ''; break;
      case 'cache-buffering-state': s.cacheBuffering.value = typeof data === 'number' ? data : null; break;
      case 'paused-for-cache': s.stalled.value = flag(data, false); break;
      case 'ab-loop-a': s.loopA.value = loop_point(data); break;
      case 'ab-loop-b': s.loopB.value = loop_point(data); break;
      case 'video-rotate': s.videoRotate.value = num(data, 0); break;
      case 'video-aspect-override': s.aspectOverride.value = num(data, -2); break;
      case 'panscan': s.panscan.value = num(data, 0); break;
      case 'video-crop': s.videoCrop.value = str(data) ?? ''; break;
      case 'frame-drop-count': s.dropVo.value = feed_drop_counter(s.dropVo.value, typeof data === 'number' ? data : null); break;
      case 'decoder-frame-drop-count':
        s.dropDecoder.value = feed_drop_counter(s.dropDecoder.value, typeof data === 'number' ? data : null);
        break;
      case 'video-params/gamma': s.sourceTransfer.value = str(data); break;
      default:
        if (name.startsWith('video-params/')) {
          const k = name.slice(13) as keyof typeof s.decoded.value;
          if (k in s.decoded.value) s.decoded.value = { ...s.decoded.value, [k]: num(data, 0) };
        } else if (name.startsWith('osd-dimensions/')) {
          const k = name.slice(15) as keyof typeof s.osd.value;
          if (k in s.osd.value) s.osd.value = { ...s.osd.value, [k]: num(data, 0) };
        }
    }
  } catch (err) {
    console.error('apply_property failed:', name, err);
  }
}
