// The message when a file or link fails to open, with the reason: the file is
// gone, unreadable, or the link could not be played (mpv's own words).
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { invoke } from '../native';
import { base_name, is_link, normalise_path } from './format';
import { PlayerStore } from './store';
import { toast } from './toast';

let attempting: string | null = null;
let ytdlpSaid: string | null = null;

// Local files that failed to open in this session (normalised): the end card
// does not offer them.
export const unopenable = signal<ReadonlySet<string>>(new Set());

export function is_unopenable(path: string): boolean {
  return unopenable.value.has(normalise_path(path));
}

// The target of the open under way; mpv may have dropped `path` by the time
// it reports the failure.
export function note_open_attempt(path: string | null): void {
  if (path) attempting = path;
}

export function open_attempt(): string | null {
  return attempting;
}

// What yt-dlp said about the last open that failed, if it said anything.
export function ytdlp_said(): string | null {
  return ytdlpSaid;
}

async function exists(path: string): Promise<boolean> {
  try {
    const [ok] = await invoke('paths_exist', { paths: [path] });
    return ok !== false;
  } catch {
    return true;
  }
}

// Long enough to read both lines.
export const FAILURE_HOLD_MS = 6000;

export async function show_open_failure(error: string | null | undefined, ytdlp?: string | null): Promise<void> {
  const target = attempting ?? PlayerStore.filePath.value;
  ytdlpSaid = ytdlp?.trim() || null;
  // yt-dlp's own words say more than mpv's about a page it refused.
  const reason = ytdlpSaid ?? (error?.trim() || null);
  console.warn('open failed:', target, reason);
  if (!target) {
    toast(t('osd.open_failed'), { sub: reason ?? undefined, hold: FAILURE_HOLD_MS });
    return;
  }
  if (is_link(target)) {
    const ytdlp = /^https?:/i.test(target) && !/\.(mp4|mkv|webm|m3u8|mp3|ogg|flac|mov|avi|ts)(\?|$)/i.test(target);
    toast(t(ytdlp ? 'osd.open_failed_ytdlp' : 'osd.open_failed'), { sub: reason ?? undefined, hold: FAILURE_HOLD_MS });
    return;
  }
  unopenable.value = new Set([...unopenable.value, normalise_path(target)]);
  const name = base_name(target);
  const missing = !(await exists(target));
  const why = missing ? t('osd.open_failed_missing') : t('osd.open_failed_file_why');
  toast(t('osd.open_failed_file', { name }), {
    sub: missing || !reason ? why : `${why} (${reason})`,
    hold: FAILURE_HOLD_MS,
  });
}
