// The identity of a file, link or torrent file in every per-item store, and
// the key of per-folder choices.
import { is_link } from '../player/format';
import { parse_torrent_stream_url } from '../player/torrent_url';

// Tracking and share parameters that do not change what a link plays.
const NOISE_PARAMS = new Set([
  'si', 'pp', 'feature', 'ab_channel', 'utm_source', 'utm_medium', 'utm_campaign', 'utm_term', 'utm_content',
  'fbclid', 'gclid', 'igshid',
]);

export function media_id(path: string): string {
  const torrent = parse_torrent_stream_url(path);
  if (torrent) return `torrent:${torrent.infoHash}/${torrent.index}`;
  if (!is_link(path)) return path;
  let url: URL;
  try {
    url = new URL(path.trim());
  } catch {
    return path.trim();
  }
  url.hash = '';
  const params = new URLSearchParams(url.search);
  for (const name of [...params.keys()]) if (NOISE_PARAMS.has(name.toLowerCase())) params.delete(name);
  params.sort();
  const query = params.toString();
  url.search = query === '' ? '' : `?${query}`;
  const text = url.toString();
  return text.endsWith('?') ? text.slice(0, -1) : text;
}

export function folder_key(path: string): string | null {
  const torrent = parse_torrent_stream_url(path);
  if (torrent) return `torrent:${torrent.infoHash}/`;
  if (is_link(path)) return null;
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return (i <= 0 ? path : path.slice(0, i)).toLowerCase();
}
