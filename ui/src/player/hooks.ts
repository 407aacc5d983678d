// The callbacks the player chrome hands to mpv start-up.
export interface PlayerHooks {
  beforeLoad?: (path: string) => Promise<void> | void;
  property?: (name: string, data: unknown) => void;
  fileLoaded?: () => void;
  filesOpened?: (paths: string[]) => void;
  loadFailed?: () => void;
  openTorrentFile?: (path: string) => void;
  playbackRestart?: () => void;
}

export let hooks: PlayerHooks = {};

export function set_hooks(h: PlayerHooks): void {
  hooks = h;
}
