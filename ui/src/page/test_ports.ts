// Tests only (the page's tests set it up before each file): every port
// handed in as a stand-in that does nothing and gives its neutral answer, so
// a test of one module runs without the page around it. A test that needs
// the real wiring calls wire_page_ports(); one that needs an answer sets that
// entry itself.
import { wire_links } from '../page_state/links';
import { wire_properties } from '../player/properties';
import { set_external_dirs } from '../player/track_dirs';
import { wire_seekbar } from '../seekbar/deps';
import { wire_ops } from '../ops/ops';
import { wire_playback_window } from '../ops/playback';
import { wire_audio_memory } from '../audio';
import { wire_dialogs } from '../menus/dialogs';
import { wire_announce_context } from '../announce/store';
import { wire_announce_post } from '../announce/views';
import { wire_torrent_rows } from '../torrent/history';
import { wire_torrent_watch } from '../torrent/store';
import { wire_title_bar } from '../controls/TitleBar';
import { play_release, wire_catalog } from '../catalog';
import { wire_feeds } from '../feeds/flows';
import { wire_report } from '../report/build';
import { load_debug_log_state } from '../report/verbose';
import { portable_sync } from '../about/portable';
import { check } from '../update/update';
import { wire_fullscreen } from '../window/fullscreen';
import { wire_parts } from './page_parts';
import type { PlayerHooks } from '../player/hooks';
import { ui } from '../player/running';
import { PlayerStore } from '../player/store';
import { show_start_screen } from '../page_state/routing';

const none = (): void => {};
const later = async (): Promise<void> => {};
const no = (): boolean => false;

export function wire_test_ports(): void {
  wire_links({
    castActive: no,
    castIsAdvancing: no,
    castStop: none,
    castSession: no,
    noteLinkAttempt: none,
    linkDialogReset: none,
    linkLoadFailed: none,
    resolveLinkTitle: none,
    openTorrentSource: none,
    torrentInfoHeld: no,
    releaseTorrentInfo: none,
    refreshTorrents: none,
    roomOnFileLoaded: none,
    roomOnFileEvent: none,
    roomJoined: no,
    prepareResume: none,
    finishResume: none,
    flushPosition: none,
    finishPosition: none,
    notePosition: none,
    rememberTitle: none,
    refreshRecent: none,
    resumeAccepts: () => true,
    isPrivatePath: no,
    linkPostersAllowed: () => true,
    mediaId: (path) => path,
    seeking: no,
    setExternalDirs: (path) => set_external_dirs(path),
    curtainClose: none,
    curtainLiftNow: none,
    curtainLiftTimer: none,
    curtainPathChange: none,
    curtainClosed: no,
    windowSteady: () => true,
    rerunWindowFit: none,
    leaveMini: none,
    frameStepPauseHook: none,
    frameStepRestartHook: none,
    frameStepForget: none,
    backwardStepping: no,
    seekbarFollow: none,
    startPreviews: none,
    resetExactSeekSlowness: none,
    resetVideoTransforms: none,
    restoreCrop: none,
    restorePicture: none,
    restoreUpscale: none,
    clearAbLoop: none,
    resetZoomQuietly: none,
    restoreTracks: none,
    readTracks: none,
    readChapters: none,
    readQueue: none,
    fillQueueFromFolder: none,
    dropQueuePosters: none,
    restoreDelays: none,
    endCardTime: none,
    endCardPath: none,
    onEnded: none,
    onNotEnded: none,
  });
  wire_parts({
    read_double_click_time: later,
    read_debug_log_state: load_debug_log_state,
    load_torrent_prefs: none,
    load_torrent_rows: later,
    load_announcements: later,
    reopen_torrent_file: async () => false,
    load_window_prefs: none,
    restore_window_geometry: later,
    apply_always_on_top: later,
    enter_fullscreen: later,
    on_window_resized: none,
    follow_window_geometry: () => none,
    read_tracks: later,
    read_chapters: later,
    set_shader_dir: none,
    read_portable_state: portable_sync,
    check_for_update: check,
    install_key_handler: () => none,
    install_tooltip_handlers: () => none,
    show_chrome: none,
    hide_tooltip: none,
    end_wheel_gesture: none,
  });
  wire_ops({
    openFileDialog: none,
    reveal: none,
    screenshot: none,
    copyFrame: none,
    abLoopStep: none,
    toggleLeveling: none,
    levelingPossible: no,
    setVideoTransform: none,
    setCrop: none,
    toggleMini: none,
    toggleWindowPref: none,
    setWindowFit: none,
    sizeFromVideo: none,
    openRoom: none,
    openDefaultApps: none,
    pickTrackFiles: none,
    openSubtitleSearch: none,
    removeSubtitle: none,
    trashFile: none,
    setAudioMix: none,
    toggleMixTrack: none,
  });
  wire_playback_window({ toggleFullscreen: none, minimize: none, close: none });
  wire_dialogs({ subtitleSearch: none, linkDialog: none });
  wire_properties({ trackListChanged: none, chapterListChanged: none });
  wire_seekbar({ undo_step_for_seek: () => null });
  wire_audio_memory({
    storedDelays: () => ({ sub: 0, audio: 0, sub2: 0, subSpeed: 1 }),
    rememberDelay: none,
    rememberSubSpeed: none,
    rememberSecond: none,
  });
  wire_fullscreen({ leaveMini: later });
  wire_title_bar({ press: none });
  wire_announce_post({ press: none });
  wire_announce_context({ fullscreen: no, mini: no, casting: no, inRoom: no, startScreen: no, covered: no });
  wire_torrent_rows({ afterRefresh: none });
  wire_torrent_watch({ markWatched: none });
  wire_catalog({ playRelease: (source) => play_release(source) });
  wire_feeds({ openLink: none, openTorrentSource: later, showDialog: none, openUpdate: none });
  wire_report({ castSession: () => null, deviceNames: () => [], deviceModels: () => [] });
}

// The player's hooks, each doing nothing.
export function inert_hooks(): PlayerHooks {
  return {
    beforeLoad: none,
    property: none,
    fileLoaded: none,
    filesOpened: none,
    loadFailed: none,
    openTorrentFile: none,
    playbackRestart: none,
  };
}

// The few hooks the start's own tests follow: the subtitle folders before a
// load, and the start screen back when no file is left.
export function start_test_hooks(): PlayerHooks {
  return {
    ...inert_hooks(),
    beforeLoad: (path) => set_external_dirs(path),
    property: (name, data) => {
      if (name === 'filename' && data === null) {
        setTimeout(() => {
          if (!ui.awaitingFile && PlayerStore.filename.value === null) show_start_screen();
        }, 300);
      } else if (name === 'filename') {
        ui.startScreen.value = false;
      }
    },
  };
}
