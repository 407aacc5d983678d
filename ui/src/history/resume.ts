// Reopening a file where it was left: the hint the seek bar shows before the
// file loads, the mpv `start` option, and the restore after an update.
import { computed, signal } from '@preact/signals';
import { format_time } from '../player/format';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { toast } from '../player/toast';
import { SeekBarStore } from '../seekbar/store';
import { is_private } from './prefs';
import { resume_threshold, stored_position, worth_resuming } from './positions';
import { remove_key, write_json } from '../player/storage';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export const ResumeHint = {
  hint: signal<{ pos: number; dur: number } | null>(null),
};

// What the seek bar takes as the length before the file reports one.
export const barDuration = computed(() => {
  const d = PlayerStore.duration.value;
  if (d > 0) return d;
  const h = ResumeHint.hint.value;
  return h && h.dur > 0 ? h.dur : 0;
});

let pendingRestore: { pos: number; paused: boolean } | null = null;
let startSet = false;
let settleTimer: ReturnType<typeof setTimeout> | undefined;

export function set_pending_restore(r: { pos: number; paused: boolean } | null): void {
  pendingRestore = r;
}

export function pending_restore(): { pos: number; paused: boolean } | null {
  return pendingRestore;
}

function end_settling(): void {
  clearTimeout(settleTimer);
  settleTimer = undefined;
  SeekBarStore.settling = false;
}

// A resumable entry: one the keeping rule keeps (at least the threshold)
// and that lies past the threshold, so a stop right at it starts over.
function resumable(path: string): { pos: number; dur: number } | null {
  const e = stored_position(path);
  return e && worth_resuming(path, e.pos, e.dur) && e.pos > resume_threshold(e.dur) ? e : null;
}

export function resume_hint(path: string): void {
  ResumeHint.hint.value = null;
  end_settling();
  const e = resumable(path);
  if (!e) {
    SeekBarStore.value.value = 0;
    return;
  }
  const hint = { pos: Math.max(0, e.pos - 3), dur: e.dur };
  ResumeHint.hint.value = hint;
  SeekBarStore.value.value = hint.pos;
  SeekBarStore.settling = true;
  settleTimer = setTimeout(end_settling, 8000);
}

export async function prepare_resume(path: string): Promise<void> {
  resume_hint(path);
  const start = pendingRestore?.pos ?? ResumeHint.hint.value?.pos ?? null;
  startSet = start !== null;
  await mpv_set_property('start', start !== null ? String(start) : 'none').catch(unexpected('history/resume: mpv_set_property start'));
}

async function seek_exact_settling(pos: number): Promise<void> {
  SeekBarStore.settling = true;
  SeekBarStore.value.value = pos;
  try {
    await mpv_command('seek', [pos, 'absolute+exact']);
  } catch {
    // the file plays from where mpv put it
  }
  end_settling();
}

export async function finish_resume(): Promise<void> {
  const used = startSet;
  startSet = false;
  await mpv_set_property('start', 'none').catch(unexpected('history/resume: mpv_set_property start'));
  if (used) end_settling();
  ResumeHint.hint.value = null;
  const restore = pendingRestore;
  if (restore) {
    pendingRestore = null;
    if (!used) await seek_exact_settling(restore.pos);
    if (restore.paused) await mpv_set_property('pause', true).catch(unexpected('history/resume: mpv_set_property pause'));
    return;
  }
  const path = PlayerStore.filePath.value;
  const e = path ? resumable(path) : null;
  if (!e) return;
  if (!used) void seek_exact_settling(Math.max(0, e.pos - 3));
  const dur = e.dur > 0 ? e.dur : PlayerStore.duration.value;
  toast(t('osd.resume'), { sub: dur > 0 ? `${format_time(e.pos)} / ${format_time(dur)}` : format_time(e.pos) });
}

export function write_resume_marker(): void {
  const s = PlayerStore;
  const path = s.filePath.value;
  if (s.hasFile.value && path && !is_private(path)) {
    write_json('halvane.resume', { path, pos: s.timePos.value, paused: s.paused.value });
  } else {
    remove_key('halvane.resume');
  }
}

export function clear_resume_marker(): void {
  remove_key('halvane.resume');
}

// The marker read at start-up: the path to reopen, with the restore set.
export function take_resume_marker(raw: string | null): string | null {
  if (raw === null) return null;
  try {
    const m = JSON.parse(raw) as { path?: unknown; pos?: unknown; paused?: unknown };
    if (typeof m?.path !== 'string') return null;
    const pos = typeof m.pos === 'number' && Number.isFinite(m.pos) ? m.pos : 0;
    pendingRestore = { pos: Math.max(0, pos - 3), paused: m.paused === true };
    return m.path;
  } catch {
    return null;
  }
}

export function reset_resume_state(): void {
  pendingRestore = null;
  startSet = false;
  end_settling();
  ResumeHint.hint.value = null;
}
