// What the page state calls in the other modules of the player page: its
// ports. The page hands the implementations in once, at its start
// (`wire_links`), before anything routes an event.
import { signal } from '@preact/signals';
import { PlayerStore } from '../player/store';

export interface Links {
  // casting and the link dialog
  castActive(): boolean;
  castIsAdvancing(): boolean;
  castStop(message: string): void | Promise<void>;
  castSession(): boolean;
  noteLinkAttempt(path: string, network: boolean): void;
  linkDialogReset(): void | Promise<void>;
  linkLoadFailed(): void | Promise<void>;
  resolveLinkTitle(): void | Promise<void>;
  openTorrentSource(path: string): void | Promise<void>;
  torrentInfoHeld(): boolean;
  releaseTorrentInfo(): void | Promise<void>;
  refreshTorrents(): void | Promise<void>;
  roomOnFileLoaded(): void | Promise<void>;
  roomOnFileEvent(): void | Promise<void>;
  roomJoined(): boolean;
  // history and resume
  prepareResume(path: string): void | Promise<void>;
  finishResume(): void | Promise<void>;
  flushPosition(): void | Promise<void>;
  // The playing file ended at its end: nothing is left to resume.
  finishPosition(): void | Promise<void>;
  notePosition(force: boolean): void;
  rememberTitle(path: string, title: string): void;
  refreshRecent(): void | Promise<void>;
  resumeAccepts(position: number, duration: number): boolean;
  isPrivatePath(path: string): boolean;
  linkPostersAllowed(): boolean;
  mediaId(path: string): string;
  seeking(): boolean;
  // opening
  setExternalDirs(path: string): void | Promise<void>;
  // curtain and window modes
  curtainClose(): void | Promise<void>;
  curtainLiftNow(): void | Promise<void>;
  curtainLiftTimer(): void | Promise<void>;
  curtainPathChange(path: string): void;
  curtainClosed(): boolean;
  windowSteady(): boolean;
  rerunWindowFit(): void | Promise<void>;
  leaveMini(): void | Promise<void>;
  // frame stepping
  frameStepPauseHook(): void | Promise<void>;
  frameStepRestartHook(): void | Promise<void>;
  frameStepForget(): void | Promise<void>;
  backwardStepping(): boolean;
  // seek bar
  seekbarFollow(): void | Promise<void>;
  startPreviews(): void | Promise<void>;
  resetExactSeekSlowness(): void | Promise<void>;
  // picture
  resetVideoTransforms(): void | Promise<void>;
  restoreCrop(): void | Promise<void>;
  restorePicture(): void | Promise<void>;
  restoreUpscale(): void | Promise<void>;
  clearAbLoop(): void | Promise<void>;
  resetZoomQuietly(): void | Promise<void>;
  // tracks, chapters, queue
  restoreTracks(): void | Promise<void>;
  readTracks(): void | Promise<void>;
  readChapters(): void | Promise<void>;
  readQueue(): void | Promise<void>;
  fillQueueFromFolder(path: string): void | Promise<void>;
  dropQueuePosters(): void | Promise<void>;
  // delays (this page's own, set by the audio module)
  restoreDelays(): void | Promise<void>;
  // end card
  endCardTime(): void | Promise<void>;
  endCardPath(): void | Promise<void>;
  onEnded(): void | Promise<void>;
  onNotEnded(): void | Promise<void>;
}

export const links = {} as Links;

export function wire_links(ports: Links): void {
  Object.assign(links, ports);
}

// Open sheets of neighbouring screens that count as an overlay.
export const neighbourSheets = {
  catalog: signal(false),
  vpnQuestion: signal(false),
};

// The title a link resolves to while it opens.
export const linkTitle = signal<string | null>(null);

// What the playback facade reports.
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
