// The callbacks the player chrome hands to mpv start-up: the page's hooks,
// every one of them given (page_state's page_hooks()).
export interface PlayerHooks {
  beforeLoad: (path: string) => Promise<void> | void;
  property: (name: string, data: unknown) => void;
  fileLoaded: () => void;
  filesOpened: (paths: string[]) => void;
  loadFailed: () => void;
  openTorrentFile: (path: string) => void;
  playbackRestart: () => void;
}

export let hooks = {} as PlayerHooks;

export function set_hooks(h: PlayerHooks): void {
  hooks = h;
}
