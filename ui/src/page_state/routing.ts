// The handlers the mpv bridge calls for each property change and player
// event, fanning each out to the modules that react to it in a fixed order;
// the start screen, the title and the window caption.
import { effect, signal } from '@preact/signals';
import { invoke } from '../native';
import { is_link } from '../player/format';
import type { PlayerHooks } from '../player/hooks';
import { mpv_command, mpv_set_property, preloaded_file } from '../player/mpv';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { ui } from '../player/running';
import { PlayerStore } from '../player/store';
import { chrome, facade, links, linkTitle } from './links';
import { report_unexpected, unexpected } from '../player/unexpected';

export type TitleSlide = '' | 'out-next' | 'out-prev' | 'prep-next' | 'prep-prev';

function createPageState() {
  return {
    showEmpty: signal(true),
    videoReady: signal(false),
    barTitleText: signal(''),
    titleSlide: signal<TitleSlide>(''),
    slideDir: signal<'next' | 'prev'>('next'),
    queueStep: signal(false),
    lastQueuePos: signal<number | null>(null),
  };
}

export let PageState = createPageState();

// The title shown in the bar and the caption: the media's own title first,
// then the one resolved for a link being opened.
export function display_title(): string {
  const s = PlayerStore;
  const own = s.mediaTitle.value;
  const name = s.filename.value;
  if (own && own !== name) return own;
  return linkTitle.value ?? s.displayTitle.value;
}

export function window_caption(hasFile: boolean, title: string): string {
  return hasFile ? `${title} — Halvane` : 'Halvane';
}

// A link that mpv reads over the network itself (a local torrent stream is
// read from our own server and counts as a file).
export function is_network_url(path: string | null): boolean {
  return !!path && is_link(path) && parse_torrent_stream_url(path) === null;
}

export interface TaskbarProgress {
  status: 'none' | 'normal' | 'paused';
  progress: number;
}

export function taskbar_progress(hasFile: boolean, position: number, duration: number, paused: boolean): TaskbarProgress {
  if (!hasFile || !(duration > 0)) return { status: 'none', progress: 0 };
  const v = Math.round((position / duration) * 100);
  return { status: paused ? 'paused' : 'normal', progress: Math.min(100, Math.max(0, Number.isFinite(v) ? v : 0)) };
}

let lastTaskbarAt = 0;
let lastTaskbar = '';

export function update_taskbar_progress(now = Date.now()): void {
  lastTaskbarAt = now;
  const p = taskbar_progress(PlayerStore.hasFile.value, facade.position(), facade.duration(), facade.paused());
  const key = `${p.status}:${p.progress}`;
  if (key === lastTaskbar) return;
  lastTaskbar = key;
  void invoke('plugin:window|set_progress_bar', { label: 'main', value: p }).catch(unexpected('page_state/routing: invoke plugin:window|set_progress_bar'));
}

let startTimer: ReturnType<typeof setTimeout> | undefined;
const timers = new Set<ReturnType<typeof setTimeout>>();
function later(ms: number, fn: () => void): void {
  const t = setTimeout(() => {
    timers.delete(t);
    fn();
  }, ms);
  timers.add(t);
}

function cancel_start_timer(): void {
  clearTimeout(startTimer);
  startTimer = undefined;
}

export function show_start_screen(): void {
  cancel_start_timer();
  PageState.showEmpty.value = true;
  links.curtainLiftNow();
  void links.refreshRecent();
  void links.refreshTorrents();
  PageState.barTitleText.value = '';
  PageState.titleSlide.value = '';
}

export async function close_to_start(): Promise<void> {
  await Promise.resolve(links.flushPosition()).catch(unexpected('flush_position'));
  void links.linkDialogReset();
  if (links.torrentInfoHeld()) void links.releaseTorrentInfo();
  show_start_screen();
  try {
    await mpv_command('stop');
  } catch (err) {
    console.error('stop failed:', err);
  }
}

// Two animation frames, or 40 ms where the view draws no frames (a web view
// that is covered or not yet shown gets none).
const frames = (n: number, fn: () => void): void => {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    fn();
  };
  const step = (k: number) => (k <= 0 ? once() : requestAnimationFrame(() => step(k - 1)));
  step(n);
  later(40, once);
};

export function run_title_slide(): void {
  const st = PageState;
  if (!st.queueStep.value || st.barTitleText.value === '') {
    st.queueStep.value = false;
    st.barTitleText.value = display_title();
    st.titleSlide.value = '';
    return;
  }
  st.queueStep.value = false;
  const dir = st.slideDir.value;
  st.titleSlide.value = dir === 'next' ? 'out-next' : 'out-prev';
  later(260, () => {
    st.barTitleText.value = display_title();
    st.titleSlide.value = dir === 'next' ? 'prep-next' : 'prep-prev';
    frames(2, () => {
      st.titleSlide.value = '';
    });
  });
}

let readyMarked = false;

function mark_video_ready(): void {
  if (readyMarked) return;
  readyMarked = true;
  frames(2, () => later(50, () => (PageState.videoReady.value = true)));
}

function on_property(name: string): void {
  const s = PlayerStore;
  switch (name) {
    case 'pause':
      void links.frameStepPauseHook();
      update_taskbar_progress();
      if (s.paused.value) links.notePosition(true);
      break;
    case 'time-pos':
      void links.seekbarFollow();
      void links.endCardTime();
      if (Date.now() - lastTaskbarAt > 1000) update_taskbar_progress();
      break;
    case 'duration':
      void links.startPreviews();
      break;
    case 'filename':
      cancel_start_timer();
      if (s.filename.value === null) {
        update_taskbar_progress();
        void links.flushPosition();
        void links.dropQueuePosters();
        void links.leaveMini();
        if (links.torrentInfoHeld()) void links.releaseTorrentInfo();
        if (!PageState.showEmpty.value && !ui.awaitingFile) {
          startTimer = setTimeout(() => {
            startTimer = undefined;
            if (!ui.awaitingFile && PlayerStore.filename.value === null) show_start_screen();
          }, 300);
        }
      } else {
        PageState.showEmpty.value = false;
        later(120, run_title_slide);
      }
      break;
    case 'eof-reached':
      if (links.backwardStepping()) break;
      if (s.eofReached.value) {
        links.notePosition(true);
        void links.onEnded();
      }
      else void links.onNotEnded();
      break;
    case 'playlist-count':
      void links.readQueue();
      break;
    case 'media-title': {
      const path = s.filePath.value;
      const title = s.mediaTitle.value;
      if (path && title) links.rememberTitle(path, title);
      break;
    }
    case 'path': {
      const path = s.filePath.value;
      // A file opened before the page ran is on screen already: nothing to hide.
      if (path && path !== preloaded_file()) links.curtainPathChange(path);
      void links.frameStepForget();
      const back = is_network_url(path) ? '512MiB' : '50MiB';
      void mpv_set_property('demuxer-max-back-bytes', back).catch(unexpected('page_state/routing: mpv_set_property demuxer-max-back-bytes'));
      void links.resetExactSeekSlowness();
      void links.endCardPath();
      void links.startPreviews();
      break;
    }
    case 'playlist-pos': {
      const pos = s.playlistPos.value;
      const last = PageState.lastQueuePos.value;
      if (pos !== last) {
        PageState.slideDir.value = last === null || pos > last ? 'next' : 'prev';
        PageState.queueStep.value = true;
        PageState.lastQueuePos.value = pos;
      }
      break;
    }
  }
}

async function before_load(path: string): Promise<void> {
  if (links.castActive() && !links.castIsAdvancing()) await Promise.resolve(links.castStop('cast.stopped')).catch(unexpected('page_state/routing: Promise.resolve'));
  links.noteLinkAttempt(path, is_network_url(path));
  await Promise.all([
    Promise.resolve().then(() => links.prepareResume(path)),
    Promise.resolve().then(() => (path === preloaded_file() ? undefined : links.curtainClose())),
    Promise.resolve().then(() => links.setExternalDirs(path)),
  ]).catch(unexpected('beforeLoad'));
}

// Each step runs even when an earlier one fails.
function in_order(steps: (() => unknown)[]): void {
  for (const step of steps) {
    try {
      const r = step();
      if (r instanceof Promise) r.catch(unexpected('file-loaded step'));
    } catch (err) {
      report_unexpected('file-loaded step', err);
    }
  }
}

function file_loaded(): void {
  in_order([
    links.curtainLiftTimer,
    links.resetZoomQuietly,
    links.resetVideoTransforms,
    links.restoreCrop,
    links.restorePicture,
    links.restoreUpscale,
    links.clearAbLoop,
    links.restoreDelays,
    links.restoreTracks,
    links.onNotEnded,
    links.readQueue,
    links.resolveLinkTitle,
    links.finishResume,
    links.roomOnFileLoaded,
  ]);
}

function playback_restart(): void {
  mark_video_ready();
  if (links.curtainClosed()) void links.rerunWindowFit();
  void links.frameStepRestartHook();
  void links.roomOnFileEvent();
}

export function page_hooks(): PlayerHooks {
  return {
    beforeLoad: before_load,
    property: (name) => {
      try {
        on_property(name);
      } catch (err) {
        console.error('property hook failed:', name, err);
      }
    },
    fileLoaded: file_loaded,
    filesOpened: (paths) => {
      if (paths.length === 1 && paths[0] !== undefined) void links.fillQueueFromFolder(paths[0]);
      else if (paths.length > 1) void links.readQueue();
    },
    loadFailed: () => void links.linkLoadFailed(),
    openTorrentFile: (path) => void links.openTorrentSource(path),
    playbackRestart: playback_restart,
  };
}

const stops: (() => void)[] = [];

// The effects that live with the page: the chrome's start-screen flag and the
// window caption, 250 ms after the title or the file changes.
export function page_state_start(): () => void {
  let captionTimer: ReturnType<typeof setTimeout> | undefined;
  let lastCaption = '';
  stops.push(
    effect(() => {
      chrome.startScreen.value = PageState.showEmpty.value;
    }),
    effect(() => {
      const caption = window_caption(PlayerStore.hasFile.value, display_title());
      clearTimeout(captionTimer);
      captionTimer = setTimeout(() => {
        if (caption === lastCaption) return;
        lastCaption = caption;
        document.title = caption;
        void invoke('plugin:window|set_title', { label: 'main', value: caption }).catch(unexpected('page_state/routing: invoke plugin:window|set_title'));
      }, 250);
    }),
    () => clearTimeout(captionTimer),
  );
  return page_state_stop;
}

export function page_state_stop(): void {
  for (const s of stops.splice(0)) s();
  cancel_start_timer();
  for (const t of timers) clearTimeout(t);
  timers.clear();
}

// Tests start from fresh state.
export function reset_page_state(): void {
  page_state_stop();
  PageState = createPageState();
  readyMarked = false;
  lastTaskbarAt = 0;
  lastTaskbar = '';
}
