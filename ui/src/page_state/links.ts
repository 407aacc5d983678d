// What the page state calls in the other modules of the player page. Each entry
// starts inert; the module that owns it puts its own function here when it
// starts, so the routing below never has to know who is built yet.
import { signal } from '@preact/signals';
import { set_external_dirs } from '../player/track_dirs';
import { PlayerStore } from '../player/store';

type Task = () => void | Promise<void>;
const none: Task = () => {};

export const links = {
  // casting and the link dialog
  castActive: (): boolean => false,
  castIsAdvancing: (): boolean => false,
  castStop: (_message: string): void | Promise<void> => {},
  castSession: (): boolean => false,
  noteLinkAttempt: (_path: string, _network: boolean): void => {},
  linkAttemptClear: none,
  linkDialogReset: none,
  linkLoadFailed: none,
  resolveLinkTitle: none,
  openTorrentSource: (_path: string): void | Promise<void> => {},
  torrentInfoHeld: (): boolean => false,
  releaseTorrentInfo: none,
  refreshTorrents: none,
  roomOnFileLoaded: none,
  roomOnFileEvent: none,
  roomJoined: (): boolean => false,
  // history and resume
  prepareResume: (_path: string): void | Promise<void> => {},
  finishResume: none,
  flushPosition: none,
  // The playing file ended at its end: nothing is left to resume.
  finishPosition: none,
  notePosition: (_force: boolean): void => {},
  rememberTitle: (_path: string, _title: string): void => {},
  refreshRecent: none,
  resumeAccepts: (_position: number, _duration: number): boolean => true,
  isPrivatePath: (_path: string): boolean => false,
  linkPostersAllowed: (): boolean => true,
  mediaId: (path: string): string => path,
  seeking: (): boolean => false,
  // opening
  setExternalDirs: (path: string): void | Promise<void> => set_external_dirs(path),
  // curtain and window modes
  curtainClose: none,
  curtainLiftNow: none,
  curtainLiftTimer: none,
  curtainPathChange: (_path: string): void => {},
  curtainClosed: (): boolean => false,
  windowSteady: (): boolean => true,
  rerunWindowFit: none,
  leaveMini: none,
  // frame stepping
  frameStepPauseHook: none,
  frameStepRestartHook: none,
  frameStepForget: none,
  backwardStepping: (): boolean => false,
  // seek bar
  seekbarFollow: none,
  startPreviews: none,
  resetExactSeekSlowness: none,
  // picture
  recheckStrongUpscaler: none,
  resetVideoTransforms: none,
  restoreCrop: none,
  restorePicture: none,
  restoreUpscale: none,
  clearAbLoop: none,
  resetZoomQuietly: none,
  // tracks, chapters, queue
  restoreTracks: none,
  readTracks: none,
  readChapters: none,
  readQueue: none,
  fillQueueFromFolder: (_path: string): void | Promise<void> => {},
  dropQueuePosters: none,
  // delays (this page's own, set by the audio module)
  restoreDelays: none,
  // end card
  endCardTime: none,
  endCardPath: none,
  onEnded: none,
  onNotEnded: none,
};

export type Links = typeof links;

// Open sheets of neighbouring screens that count as an overlay.
export const neighbourSheets = {
  catalog: signal(false),
  vpnQuestion: signal(false),
};

// The title a link resolves to while it opens.
export const linkTitle = signal<string | null>(null);

// What the playback facade reports; the facade replaces these when it starts.
export const facade = {
  paused: (): boolean => PlayerStore.paused.value,
  position: (): number => PlayerStore.timePos.value,
  duration: (): number => PlayerStore.duration.value,
};

// The shared chrome flags this state feeds and reads.
export const chrome = {
  overlayOpen: signal(false),
  sheetOpen: signal(false),
  startScreen: signal(true),
  idle: signal(false),
  fileDialogOpen: signal(false),
  oscHover: signal(false),
  barHover: signal(false),
  topBarPx: signal(0),
  tuning: signal(false),
  // window modes and visibility
  fullscreen: signal(false),
  isMaximized: signal(false),
  fsTransition: signal(false),
  uiVisible: signal(true),
  chipHover: signal(false),
  cursorHidden: signal(false),
  resizing: signal(false),
  settling: signal(false),
};
