// Operations of other modules that the menus run: the ports the page hands
// in at its start.
import { signal } from '@preact/signals';

export type WindowFit = 'off' | 'aspect' | 'size';
export type WindowPref = 'remember' | 'ontop' | 'snap';

export interface Ops {
  openFileDialog(): void;
  reveal(path: string): void;
  screenshot(subs: boolean): void;
  copyFrame(): void;
  abLoopStep(): void;
  toggleLeveling(): void;
  levelingPossible(): boolean;
  setVideoTransform(name: string, value: string): void;
  setCrop(mode: string): void;
  toggleMini(): void;
  toggleWindowPref(p: WindowPref): void;
  setWindowFit(m: WindowFit): void;
  sizeFromVideo(f: number): void;
  openRoom(): void;
  openDefaultApps(): void;
  pickTrackFiles(kind: 'audio' | 'sub'): void;
  openSubtitleSearch(slot: 'main' | 'second'): void;
  removeSubtitle(id: number): void;
  trashFile(): void;
  setAudioMix(on: boolean): void;
  toggleMixTrack(id: number): void;
}

export const ops = {} as Ops;

export function wire_ops(ports: Ops): void {
  Object.assign(ops, ports);
}

// Window state the Window submenu marks.
export const windowState = {
  remember: signal(false),
  ontop: signal(false),
  snap: signal(false),
  fit: signal<WindowFit>('off'),
  mini: signal(false),
  fullscreen: signal(false),
};

// The audio mix state of the tracks module.
export const mixState = {
  possible: signal(false),
  on: signal(false),
  playing: signal(0),
};
