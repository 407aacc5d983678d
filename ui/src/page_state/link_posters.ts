// Poster pictures for web links, captured from the playing picture now and
// then: soon after playback starts, renewed while it plays on, and when the
// user rests on a paused frame.
import { invoke } from '../native';
import { mpv_command } from '../player/mpv';
import { PlayerStore } from '../player/store';
import { links } from './links';
import { is_network_url } from './routing';
import { unexpected } from '../player/unexpected';

export interface PosterSchedule {
  path: string;
  played: number;
  pauseCount: number;
  pauseAt: number | null;
  kept: boolean;
  refused: number;
  lastCaptureAt: number | null;
}

export interface TickInput {
  paused: boolean;
  seekingOrStalled: boolean;
  position: number;
}

export function new_schedule(path: string): PosterSchedule {
  return { path, played: 0, pauseCount: 0, pauseAt: null, kept: false, refused: 0, lastCaptureAt: null };
}

// One tick of the schedule; answers whether to capture now.
export function poster_tick(s: PosterSchedule, t: TickInput): boolean {
  if (t.seekingOrStalled) {
    s.pauseCount = 0;
    return false;
  }
  if (t.paused) {
    if (s.pauseAt === null || Math.abs(t.position - s.pauseAt) > 0.5) {
      s.pauseAt = t.position;
      s.pauseCount = 0;
    }
    s.pauseCount += 1;
    return (
      s.pauseCount === 2 && t.position >= 15 && (s.lastCaptureAt === null || Math.abs(t.position - s.lastCaptureAt) >= 5)
    );
  }
  s.pauseCount = 0;
  s.pauseAt = null;
  s.played += 1;
  const goal = !s.kept && s.refused < 3 ? 30 : 120;
  if (s.played >= goal) {
    s.played = 0;
    return true;
  }
  return false;
}

// What a capture answered, counted into the schedule.
export function poster_result(s: PosterSchedule, kept: boolean, position: number): void {
  if (kept) {
    s.kept = true;
    s.lastCaptureAt = position;
  } else {
    s.refused += 1;
  }
}

let schedule: PosterSchedule | null = null;
let capturing = false;

function allowed(): boolean {
  const s = PlayerStore;
  const path = s.filePath.value;
  return (
    !!path &&
    is_network_url(path) &&
    links.linkPostersAllowed() &&
    s.duration.value > 0 &&
    s.decoded.value.w > 0 &&
    !links.castSession() &&
    !links.isPrivatePath(path)
  );
}

async function capture(path: string, position: number, sched: PosterSchedule): Promise<void> {
  capturing = true;
  let handed = false;
  try {
    const file = await invoke('poster_frame_path');
    await mpv_command('async', ['screenshot-to-file', file, 'video']);
    const ready = await invoke('poster_frame_ready');
    if (ready && PlayerStore.filePath.value === path && allowed()) {
      handed = true;
      const id = links.mediaId(path);
      const kept = await invoke('poster_from_frame', { id, source: path });
      if (kept && !links.linkPostersAllowed()) await invoke('forget_poster', { id });
      poster_result(sched, kept, position);
    }
  } catch (err) {
    console.error('link poster failed:', err);
  } finally {
    if (!handed) await invoke('discard_poster_frame').catch(unexpected('page_state/link_posters: invoke discard_poster_frame'));
    capturing = false;
  }
}

// Run by the page's one-second tick.
export function link_poster_tick(): void {
  const s = PlayerStore;
  const path = s.filePath.value;
  if (!path) {
    schedule = null;
    return;
  }
  if (!schedule || schedule.path !== path) schedule = new_schedule(path);
  if (!allowed() || capturing) return;
  const position = s.timePos.value;
  const now = poster_tick(schedule, { paused: s.paused.value, seekingOrStalled: links.seeking() || s.stalled.value, position });
  if (now && links.resumeAccepts(position, s.duration.value)) void capture(path, position, schedule);
}

export function reset_link_posters(): void {
  schedule = null;
  capturing = false;
}
