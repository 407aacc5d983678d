// What casting makes of the file in the player: its source (a local path, a
// torrent stream or a refusal), and the plan the menu and the start use.
import { t } from '../i18n/locale';
import { mpv_get_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { native } from './commands';
import { cast_verdict, extension_of, is_url } from './logic';
import { CastStore } from './store';
import type { CastPlan, CastSource, Verdict } from './types';
import { unexpected } from '../player/unexpected';

export async function mpv_text(name: string): Promise<string> {
  try {
    const v = await mpv_get_property<string | null>(name, 'string');
    return typeof v === 'string' ? v : '';
  } catch {
    return '';
  }
}

function stream_name(url: string): string {
  const path = url.split(/[?#]/, 1)[0]!;
  const last = path.slice(path.lastIndexOf('/') + 1);
  try {
    return decodeURIComponent(last) || 'video';
  } catch {
    return last || 'video';
  }
}

export async function cast_source(file: string): Promise<CastSource> {
  const torrent = parse_torrent_stream_url(file);
  if (torrent) {
    const local = await native.torrent_local_path(torrent.infoHash, torrent.index).catch(unexpected('cast/plan: native.torrent_local_path', null));
    if (local && local.complete) return { kind: 'local', path: local.path };
    const name = stream_name(file);
    return { kind: 'stream', stream: { ...torrent, name, ext: extension_of(name) } };
  }
  if (is_url(file)) return { kind: 'refuse', reason: t('cast.local_only') };
  return { kind: 'local', path: file };
}

export async function verdict_of(path: string): Promise<Verdict> {
  const [video, audio] = await Promise.all([mpv_text('video-format'), mpv_text('audio-codec-name')]);
  return cast_verdict(extension_of(path), video, audio, (what) => t('cast.err_format', { what }));
}

let planSeq = 0;

// Rebuilds `plan` for the loaded file; an older build that ends late is dropped.
export async function build_plan(): Promise<void> {
  const seq = ++planSeq;
  const file = PlayerStore.filePath.value;
  if (!PlayerStore.hasFile.value || !file) {
    CastStore.plan.value = null;
    return;
  }
  const source = await cast_source(file);
  const src = source.kind === 'local' ? source.path : source.kind === 'stream' ? source.stream.name : file;
  const verdict = await verdict_of(src);
  if (seq !== planSeq) return;
  const plan: CastPlan = { src, container: extension_of(src), verdict, streaming: source.kind === 'stream' };
  CastStore.plan.value = plan;
}
