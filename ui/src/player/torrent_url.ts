// The loopback stream URLs of torrent files.
const TORRENT_URL = /^https?:\/\/127\.0\.0\.1:\d+\/t\/([0-9a-f]{40})\/(\d+)(?:\/|$)/i;

export function parse_torrent_stream_url(url: string): { infoHash: string; index: number } | null {
  const m = TORRENT_URL.exec(url);
  return m ? { infoHash: m[1]!.toLowerCase(), index: Number(m[2]) } : null;
}

// The history item id of a torrent stream URL: "torrent:" hash "/" index.
export function torrent_item_id(url: string): string | null {
  const t = parse_torrent_stream_url(url);
  return t ? `torrent:${t.infoHash}/${t.index}` : null;
}
