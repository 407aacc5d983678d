// Every port of the page's folders, built in this one place and handed in
// before anything starts: what each folder needs from a layer above it.
import { invoke } from '../native';
import { t } from '../i18n/locale';
import { is_link } from '../player/format';
import { toast } from '../player/toast';
import { set_external_dirs } from '../player/track_dirs';
import { wire_properties } from '../player/properties';
import { PlayerStore } from '../player/store';
import { links, wire_links } from '../page_state/links';
import { PageState } from '../page_state/routing';
import { UiStore } from '../page_state/ui_store';
import { media_id } from '../history/ids';
import { finish_position, flush_position, note_position, resume_threshold } from '../history/positions';
import { is_private, link_posters_allowed } from '../history/prefs';
import { refresh_recent } from '../history/recent';
import { finish_resume, prepare_resume } from '../history/resume';
import { remember_title } from '../history/titles';
import { CastStore } from '../facade/remote';
import { wire_seekbar } from '../seekbar/deps';
import { follow_playback } from '../seekbar/pointer';
import { start_previews } from '../seekbar/previews';
import { note_seek_path, reset_scrub } from '../seekbar/seek';
import { SeekBarStore } from '../seekbar/store';
import { drop_queue_posters, queue_folder, refresh_queue } from '../queue/queue';
import { wire_ops, windowState } from '../ops/ops';
import { wire_playback_window } from '../ops/playback';
import { end_card_path, end_card_time, on_ended, on_not_ended } from '../endcard/endcard';
import { restore_picture } from '../adjust/adjust';
import { choose_crop, restore_crop, type CropMode } from '../crop/crop';
import { copy_frame_to_clipboard, save_frame } from '../frames/frame';
import { trash_playing_file } from '../trash/trash';
import { restore_upscale, set_shader_folder } from '../upscale/upscale';
import { ab_loop_reset, ab_loop_step, reset_video_transform, set_video_transform, toggle_normalise } from '../playback/controls';
import { read_chapters } from '../playback/chapters';
import { pick_track_files } from '../tracks/choose';
import { set_audio_mix, toggle_mix_track } from '../tracks/mix';
import { read_tracks } from '../tracks/read';
import { restore_tracks } from '../tracks/restore';
import { step_on_path_change, step_on_pause_change, step_on_playback_restart, stepping_backward, undo_step_for_seek } from '../stepping/step';
import { history_memory, restore_delays, wire_audio_memory } from '../audio';
import { wire_dialogs } from '../menus/dialogs';
import { open_file_dialog } from '../open/open';
import { reclamp_zoom, zoom_reset } from '../input/zoom';
import { before_switch, Curtain, lift, on_file_loaded, on_path_change } from '../window/curtain';
import {
  apply_always_on_top,
  enter_fullscreen,
  follow_window_geometry,
  leave_mini,
  on_window_resized,
  rerun_window_fit,
  restore_window_geometry,
  set_window_fit,
  size_from_video,
  title_bar_press,
  toggle_fullscreen,
  toggle_mini,
  toggle_window_pref,
  wire_fullscreen,
} from '../window/modes';
import { win } from '../window/native';
import { load_window_prefs } from '../window/prefs';
import { hide_tooltip, install_tooltip_handlers } from '../window/tooltips';
import { reveal_chrome, unsteady, visibility_start } from '../window/visibility';
import { wire_announce_context, startAnnouncements } from '../announce/store';
import { wire_announce_post } from '../announce/views';
import { load_torrent_prefs } from '../torrent/prefs';
import { refresh_rows, torrent_history_mark_watched, wire_torrent_rows } from '../torrent/history';
import { TorrentStore, torrent_release_current, wire_torrent_watch } from '../torrent/store';
import { LinkDialogStore } from '../torrent/dialog_state';
import { RoomStore } from '../together/client';
import { controllerHooks } from '../together/controller';
import { wire_title_bar } from '../controls/TitleBar';
import { wire_catalog } from '../catalog';
import { checkFeedsInBackground, wire_feeds } from '../feeds/flows';
import {
  beforeLoad,
  fileLoaded,
  loadFailed,
  openLink,
  openLinkDialog,
  openTorrentSource,
  reopenTorrentItem,
  resetOpenAttempt,
  show_dialog,
  torrent_update_open,
} from '../link/flows';
import { open_subtitle_search, remove_subtitle } from '../subs_search';
import { wire_report } from '../report/build';
import { load_debug_log_state } from '../report/verbose';
import { portable_sync } from '../about/portable';
import { check } from '../update/update';
import { cast_session_log, cast_stop, Session } from '../cast/session';
import { CastStore as Casting, load_profiles } from '../cast/store';
import { wire_parts } from './page_parts';
import { input_start, read_double_click_time } from './input_handlers';
import { fingers_up } from '../seekbar/seek';
import { action_failed, unexpected } from '../player/unexpected';

function wire_page_state(): void {
  wire_links({
    // casting and the link dialog
    castActive: () => Casting.active.value,
    castIsAdvancing: () => Session.advancing,
    castStop: (message) => cast_stop({ osd: message }),
    castSession: () => Casting.active.value,
    noteLinkAttempt: (path) => beforeLoad(path),
    linkDialogReset: resetOpenAttempt,
    linkLoadFailed: loadFailed,
    resolveLinkTitle: fileLoaded,
    openTorrentSource: (source) => openTorrentSource(source),
    torrentInfoHeld: () => TorrentStore.info.value !== null,
    releaseTorrentInfo: torrent_release_current,
    refreshTorrents: refresh_rows,
    roomOnFileLoaded: controllerHooks.fileLoaded,
    roomOnFileEvent: controllerHooks.playbackRestart,
    // Announcements keep quiet while this player is in a room.
    roomJoined: () => RoomStore.on.value,
    // history and resume
    prepareResume: prepare_resume,
    finishResume: finish_resume,
    flushPosition: flush_position,
    finishPosition: finish_position,
    notePosition: note_position,
    rememberTitle: (path, title) => {
      if (is_link(path)) remember_title(path, title);
    },
    refreshRecent: refresh_recent,
    resumeAccepts: (pos, dur) => pos >= resume_threshold(dur) && !(dur > 0 && pos / dur > 0.97),
    isPrivatePath: is_private,
    linkPostersAllowed: link_posters_allowed,
    mediaId: media_id,
    seeking: () => SeekBarStore.dragging.value || SeekBarStore.scrubbing || SeekBarStore.settling,
    // opening
    setExternalDirs: set_external_dirs,
    // curtain and window modes
    curtainClose: before_switch,
    curtainLiftNow: () => lift(0),
    curtainLiftTimer: on_file_loaded,
    curtainPathChange: () => on_path_change(),
    curtainClosed: () => Curtain.on.value,
    windowSteady: () => !unsteady.value,
    rerunWindowFit: rerun_window_fit,
    leaveMini: leave_mini,
    // frame stepping
    frameStepPauseHook: () => step_on_pause_change(PlayerStore.paused.value),
    frameStepRestartHook: step_on_playback_restart,
    frameStepForget: step_on_path_change,
    backwardStepping: stepping_backward,
    // seek bar
    seekbarFollow: follow_playback,
    startPreviews: start_previews,
    resetExactSeekSlowness: () => {
      note_seek_path(PlayerStore.filePath.value);
      reset_scrub();
    },
    // picture
    resetVideoTransforms: reset_video_transform,
    restoreCrop: restore_crop,
    restorePicture: restore_picture,
    restoreUpscale: restore_upscale,
    clearAbLoop: ab_loop_reset,
    resetZoomQuietly: () => zoom_reset(true),
    // tracks, chapters, queue
    restoreTracks: restore_tracks,
    readTracks: read_tracks,
    readChapters: read_chapters,
    readQueue: refresh_queue,
    fillQueueFromFolder: queue_folder,
    dropQueuePosters: drop_queue_posters,
    // delays
    restoreDelays: restore_delays,
    // end card
    endCardTime: end_card_time,
    endCardPath: end_card_path,
    onEnded: on_ended,
    onNotEnded: on_not_ended,
  });
}

function wire_parts_of_page(): void {
  let stopVisibility: (() => void) | null = null;
  wire_parts({
    read_double_click_time,
    read_debug_log_state: load_debug_log_state,
    load_torrent_prefs,
    load_torrent_rows: refresh_rows,
    load_announcements: startAnnouncements,
    reopen_torrent_file: reopenTorrentItem,
    load_window_prefs,
    restore_window_geometry,
    apply_always_on_top,
    enter_fullscreen,
    on_window_resized: () => {
      on_window_resized();
      reclamp_zoom();
    },
    follow_window_geometry,
    read_tracks,
    read_chapters,
    set_shader_dir: (dir) => void set_shader_folder(dir),
    read_portable_state: portable_sync,
    check_for_update: check,
    install_key_handler: () => {
      const stopInput = input_start();
      stopVisibility = visibility_start();
      return () => {
        stopInput();
        stopVisibility?.();
      };
    },
    install_tooltip_handlers,
    show_chrome: () => reveal_chrome(),
    hide_tooltip,
    end_wheel_gesture: () => fingers_up(),
  });
}

function wire_menus(): void {
  wire_ops({
    openFileDialog: () => void open_file_dialog(),
    // No file manager answering is said, with the reason, not only logged.
    reveal: (path) =>
      void invoke('plugin:opener|reveal_item_in_dir', { path }).catch(action_failed('revealing the file', t('ctx.reveal_failed'))),
    screenshot: (subs) => void save_frame(subs),
    copyFrame: () => void copy_frame_to_clipboard(),
    abLoopStep: () => void ab_loop_step(),
    toggleLeveling: () => void toggle_normalise(),
    levelingPossible: () => !CastStore.remote.value,
    setVideoTransform: (name, value) => void set_video_transform(name, value),
    setCrop: (mode) => void choose_crop(mode as CropMode),
    toggleMini: () => void toggle_mini(),
    toggleWindowPref: (p) => toggle_window_pref(p === 'ontop' ? 'alwaysOnTop' : p === 'snap' ? 'snapMini' : 'remember'),
    setWindowFit: (m) => set_window_fit(m === 'off' ? 'free' : m === 'aspect' ? 'shape' : 'size'),
    sizeFromVideo: (f) => void size_from_video(f),
    openRoom: () => (UiStore.room.value = true),
    openDefaultApps: () => void invoke('open_default_apps').catch(unexpected('opening the default applications')),
    pickTrackFiles: (kind) => void pick_track_files(kind),
    openSubtitleSearch: (slot) => void open_subtitle_search(slot),
    removeSubtitle: (id) => {
      const track = PlayerStore.subTracks.value.find((x) => x.id === id);
      if (track) void remove_subtitle(track);
    },
    trashFile: () => void trash_playing_file(),
    setAudioMix: (on) => void set_audio_mix(on),
    toggleMixTrack: (id) => {
      const track = PlayerStore.audioTracks.value.find((x) => x.id === id);
      if (track) void toggle_mix_track(track);
    },
  });
  wire_playback_window({
    toggleFullscreen: () => void toggle_fullscreen(),
    minimize: () => void win.minimize().catch(unexpected('minimizing the window')),
    close: () => void win.close().catch(unexpected('closing the window')),
  });
  wire_dialogs({
    subtitleSearch: (slot) => void open_subtitle_search(slot),
    linkDialog: (prefill) => openLinkDialog(prefill ?? ''),
  });
}

function wire_features(): void {
  wire_properties({
    trackListChanged: () => void read_tracks(),
    chapterListChanged: () => void read_chapters(),
  });
  wire_seekbar({ undo_step_for_seek: () => undo_step_for_seek() ?? null });
  wire_audio_memory(history_memory());
  wire_fullscreen({ leaveMini: leave_mini });
  wire_title_bar({ press: title_bar_press });
  wire_announce_post({ press: (e) => title_bar_press(e) });
  wire_announce_context({
    fullscreen: () => windowState.fullscreen.value,
    mini: () => windowState.mini.value,
    casting: () => links.castActive(),
    inRoom: () => links.roomJoined(),
    startScreen: () => PageState.showEmpty.value && !PlayerStore.hasFile.value,
    covered: () => UiStore.any.value || LinkDialogStore.linkOpen.value,
  });
}

function wire_screens(): void {
  wire_torrent_rows({ afterRefresh: (rows) => void checkFeedsInBackground(rows) });
  wire_torrent_watch({ markWatched: torrent_history_mark_watched });
  wire_catalog({ playRelease: (source, origin) => openTorrentSource(source, origin) });
  wire_feeds({
    openLink,
    openTorrentSource,
    showDialog: show_dialog,
    openUpdate: (record, value, item) => torrent_update_open(record, value, item),
  });
  wire_report({
    castSession: () => {
      const l = cast_session_log();
      if (!l) return null;
      return {
        transport: l.transport,
        model: l.model || null,
        capabilities: l.capabilities || null,
        container: l.container ?? '',
        verdict: l.verdict,
        state: l.state,
        error: l.error,
        fetches: l.fetches,
        started: l.startedAt,
        ended: l.endedAt,
        endReason: l.ending,
        deviceName: l.deviceName,
      };
    },
    // Device names are private; the report redacts what these list.
    deviceNames: () => [...Casting.tvs.value.map((e) => e.name), ...Object.values(load_profiles()).map((p) => p.name)],
    deviceModels: () => Casting.tvs.value.map((e) => e.model).filter((m) => m !== ''),
  });
}

export function wire_page_ports(): void {
  wire_page_state();
  wire_parts_of_page();
  wire_menus();
  wire_features();
  wire_screens();
}
