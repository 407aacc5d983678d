// Operations of other modules that the menus run; each module puts its own here
// when it starts. The defaults do the plain thing with mpv, or nothing.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { mpv_command } from '../player/mpv';
import { open_file_dialog } from '../open/open';

const quiet = (p: Promise<unknown>) => void p.catch(() => undefined);

export type WindowFit = 'off' | 'aspect' | 'size';
export type WindowPref = 'remember' | 'ontop' | 'snap';

export const ops = {
  openFileDialog: (): void => void open_file_dialog(),
  reveal: (path: string): void => quiet(invoke('plugin:opener|reveal_item_in_dir', { path })),
  screenshot: (subs: boolean): void => quiet(mpv_command('screenshot', [subs ? 'subtitles' : 'video'])),
  copyFrame: (): void => {},
  abLoopStep: (): void => quiet(mpv_command('ab-loop')),
  toggleLeveling: (): void => {},
  levelingPossible: (): boolean => false,
  setVideoTransform: (name: string, value: string): void => quiet(mpv_command('set', [name, value])),
  setCrop: (_mode: string): void => {},
  toggleMini: (): void => {},
  toggleWindowPref: (_p: WindowPref): void => {},
  setWindowFit: (_m: WindowFit): void => {},
  sizeFromVideo: (_f: number): void => {},
  openRoom: (): void => {},
  openDefaultApps: (): void => quiet(invoke('plugin:opener|open_url', { url: 'ms-settings:defaultapps' })),
  pickTrackFiles: (_kind: 'audio' | 'sub'): void => {},
  openSubtitleSearch: (_slot: 'main' | 'second'): void => {},
  removeSubtitle: (_id: number): void => {},
  trashFile: (): void => {},
  setAudioMix: (_on: boolean): void => {},
  toggleMixTrack: (_id: number): void => {},
};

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
