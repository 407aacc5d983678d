// Opening what the user pastes or drops: web links to the player, feeds to
// the feed picker, magnets and .torrent files to the torrent road; the
// player's load hooks that notice a link that did not open; yt-dlp.
import { invoke } from '../native';
import { open_dialog } from '../native/dialog';
import { t } from '../i18n/locale';
import { base_name, is_link } from '../player/format';
import { mpv_command } from '../player/mpv';
import { ytdlp_said } from '../player/open_failure';
import { open_paths } from '../open/open';
import { PlayerStore } from '../player/store';
import { ytdlpState } from '../player/stores';
import { toast } from '../player/toast';
import { parse_torrent_stream_url } from '../player/torrent_url';
import { chrome } from '../page_state/links';
import { oembed_title_cached, remember_title, remembered_title, add_recent_link, recent_links, remove_recent_link } from '../history/titles';
import { queue_torrent_files } from '../queue/queue';
import { find_update } from '../catalog';
import type { KeptTorrent } from '../catalog/store';
import { isFeedUrl, isTorrentLink } from '../torrent/feeds';
import { attachFeedToTorrent, cancelFeedRead, openFeedUrl } from '../feeds/flows';
import {
  magnet_from_hash,
  refresh_rows,
  torrent_history_record,
  torrent_relocate_to,
  torrent_reopen,
  torrent_resume_point,
  torrent_similar_record,
  type TorrentRecord,
  type TorrentRow,
} from '../torrent/history';
import {
  TorrentStore,
  torrent_cancel_resolving,
  torrent_error_text,
  torrent_open_source,
  torrent_release_current,
  video_files,
  type TorrentAdded,
  type TorrentFileInfo,
} from '../torrent/store';
import { LinkDialogStore as L, swarmAdvice } from '../torrent/dialog_state';
import { LoadingStore } from '../loading/LoadingBox';
import { unexpected } from '../player/unexpected';

export const OPEN_WATCHDOG_MS = 2_500;
export const TITLE_DELAY_MS = 1_500;

const box = L.box;

export function ytdlp_located(): boolean {
  return ytdlpState.value.path !== null;
}

// ---- the dialog ----

function refresh_recent_links(): void {
  box.recent.value = recent_links();
}

let titleSeq = 0;

export function openLinkDialog(prefill = ''): void {
  box.value.value = prefill;
  box.failed.value = false;
  box.torrentError.value = null;
  refresh_recent_links();
  const titles: Record<string, string> = {};
  for (const l of box.recent.value) {
    const known = remembered_title(l);
    if (known) titles[l] = known;
  }
  box.titles.value = titles;
  L.linkOpen.value = true;
  void fetch_titles(++titleSeq);
}

export function openLinkDialogWith(text: string): void {
  openLinkDialog(text);
}

async function fetch_titles(mine: number): Promise<void> {
  for (const l of box.recent.value) {
    if (mine !== titleSeq || !L.linkOpen.value) return;
    if (box.titles.value[l] || !is_link(l) || /^magnet:/i.test(l)) continue;
    const got = await oembed_title_cached(l);
    if (got && mine === titleSeq) box.titles.value = { ...box.titles.value, [l]: got };
  }
}

// Closing the dialog gives up what it waits for: a torrent that still
// resolves is released when it answers, a feed read is ignored.
export function closeLinkDialog(): void {
  L.linkOpen.value = false;
  if (TorrentStore.resolving.value) {
    attemptSeq++;
    torrent_cancel_resolving();
  }
  if (L.feedBusy.value) cancelFeedRead();
}

export function show_dialog(): void {
  refresh_recent_links();
  L.linkOpen.value = true;
}

export function forgetRecentLink(link: string): void {
  remove_recent_link(link);
  refresh_recent_links();
}

export function submitLink(text = box.value.value): void {
  const s = text.trim();
  if (s === '') return;
  if (isFeedUrl(s) && !isTorrentLink(s)) {
    void openFeedUrl(s);
    return;
  }
  openLink(s);
}

export function openLink(text: string): void {
  if (isTorrentLink(text)) {
    const like = torrent_similar_record(text);
    if (like) {
      L.linkOpen.value = false;
      torrent_update_open(like, text);
      return;
    }
    void openTorrentSource(text);
    return;
  }
  L.linkOpen.value = false;
  box.failed.value = false;
  L.lastLink.value = text;
  add_recent_link(text);
  refresh_recent_links();
  void open_paths([text]);
}

// ---- the torrent road ----

let attemptSeq = 0;
let playGen = 0;

export function open_attempt_stale(mine: number): boolean {
  return mine !== attemptSeq;
}

export async function openTorrentSource(source: string, origin?: unknown): Promise<void> {
  box.torrentError.value = null;
  L.pick.value = null;
  L.lastLink.value = source;
  const mine = ++attemptSeq;
  let info: TorrentAdded;
  try {
    info = await torrent_open_source(source);
  } catch (err) {
    if (mine !== attemptSeq) return;
    box.torrentError.value = torrent_error_text(err);
    // The dialog shows what failed, not the link typed before it.
    box.value.value = source;
    box.failed.value = false;
    show_dialog();
    return;
  }
  if (mine !== attemptSeq) return release_if_idle();
  const link = /^magnet:/i.test(source) ? source : magnet_from_hash(info.info_hash, info.name);
  add_recent_link(link);
  remember_title(link, info.name);
  torrent_history_record(info, link, origin);
  refresh_recent_links();
  const videos = video_files(info);
  if (!videos.length) {
    box.torrentError.value = t('torrent.no_video');
    show_dialog();
  } else if (videos.length === 1) {
    await playTorrentFile(info, videos[0]!);
  } else {
    L.linkOpen.value = false;
    L.pick.value = info;
  }
}

export async function playTorrentFile(info: TorrentAdded, file: TorrentFileInfo): Promise<void> {
  L.pick.value = null;
  L.linkOpen.value = false;
  box.failed.value = false;
  box.torrentError.value = null;
  const gen = ++playGen;
  torrentLabel = { url: file.url, label: base_name(file.path) || info.name };
  await open_paths([file.url]);
  if (gen === playGen) await queue_torrent_files(info.files, file.url).catch(unexpected('link/flows: queue_torrent_files'));
}

export async function pickTorrentFileFromDisk(): Promise<void> {
  let path: string | null = null;
  chrome.fileDialogOpen.value = true;
  try {
    path = await open_dialog({ multiple: false, filters: [{ name: t('dialog.torrent'), extensions: ['torrent'] }] });
  } catch (err) {
    console.error('link: open dialog failed:', err);
  } finally {
    chrome.fileDialogOpen.value = false;
  }
  if (path) await openTorrentSource(path);
}

// ---- yt-dlp ----

export async function fixYtdlp(): Promise<void> {
  if (L.ytdlpBusy.value) return;
  L.ytdlpBusy.value = true;
  L.ytdlpPct.value = null;
  try {
    const version = await invoke(ytdlp_located() ? 'ytdlp_update' : 'ytdlp_install');
    const st = await invoke('ytdlp_status');
    ytdlpState.value = { path: st.path ?? null, managed: !!st.managed, version: st.version ?? null };
    if (st.path) await mpv_command('set', ['script-opts', `ytdl_hook-ytdl_path=${st.path}`]).catch(unexpected('link/flows: mpv_command set'));
    toast(t('link.ytdlp_ready', { version: String(version ?? st.version ?? '') }));
    box.failed.value = false;
    if (L.lastLink.value) {
      L.linkOpen.value = false;
      void open_paths([L.lastLink.value]);
    }
  } catch (err) {
    console.error('link: yt-dlp install failed:', err);
    toast(t('link.ytdlp_failed'));
  } finally {
    L.ytdlpBusy.value = false;
    L.ytdlpPct.value = null;
  }
}

// ---- the player's load hooks ----

let watchdog: ReturnType<typeof setTimeout> | undefined;

function stop_watchdog(): void {
  clearTimeout(watchdog);
  watchdog = undefined;
}

// The label the loading box shows under its title while this torrent file opens.
let torrentLabel: { url: string; label: string | null } | null = null;

export function beforeLoad(target: string): void {
  L.attempting.value = target;
  stop_watchdog();
  const torrent = parse_torrent_stream_url(target) !== null;
  LoadingStore.title.value = torrent ? 'torrent.connecting' : 'load.opening';
  LoadingStore.sub.value = torrent && torrentLabel?.url === target ? torrentLabel.label : null;
  // A catalog release keeps the clock it started while its torrent resolved.
  if (!L.busy.value || LoadingStore.since.value === 0) LoadingStore.since.value = Date.now();
  L.busy.value = is_link(target);
}

export function loadFailed(): void {
  stop_watchdog();
  watchdog = setTimeout(() => {
    watchdog = undefined;
    L.busy.value = false;
    const target = L.attempting.value;
    if (target !== '' && is_link(target) && !PlayerStore.hasFile.value) {
      if (parse_torrent_stream_url(target)) {
        const advice = swarmAdvice.value;
        box.torrentError.value = t('torrent.stream_failed') + (advice ? ` ${t(advice)}` : '');
        box.failed.value = false;
      } else {
        L.lastLink.value = target;
        box.ytdlpSaid.value = ytdlp_said();
        box.failed.value = true;
      }
      show_dialog();
    }
    // Anything else was said at once, with mpv's reason, by the player's
    // own failure message; a second one here would replace it.
  }, OPEN_WATCHDOG_MS);
}

let titleTimer: ReturnType<typeof setTimeout> | undefined;

export function fileLoaded(): void {
  stop_watchdog();
  L.attempting.value = '';
  L.busy.value = false;
  L.resolvedTitle.value = null;
  clearTimeout(titleTimer);
  const path = PlayerStore.filePath.value;
  if (!path || !is_link(path) || parse_torrent_stream_url(path)) return;
  titleTimer = setTimeout(() => {
    if (PlayerStore.filePath.value !== path || PlayerStore.mediaTitle.value) return;
    void oembed_title_cached(path).then((title) => {
      if (title && PlayerStore.filePath.value === path) L.resolvedTitle.value = title;
    });
  }, TITLE_DELAY_MS);
}

export function resetOpenAttempt(): void {
  stop_watchdog();
  L.attempting.value = '';
  L.busy.value = false;
  attemptSeq++;
  playGen++;
  if (TorrentStore.resolving.value) torrent_cancel_resolving();
  L.pick.value = null;
  L.rowOpening.value = null;
}

// ---- the torrent rows and the update dialog ----

// A torrent that answers after its opening was given up is let go again.
function release_if_idle(): void {
  if (!TorrentStore.resolving.value && !PlayerStore.hasFile.value && L.pick.value === null && TorrentStore.info.value)
    torrent_release_current();
}

// Escape (or a click on the wait) while the start screen opens a torrent.
export function cancel_start_open(): boolean {
  if (L.rowOpening.value === null && !L.reopening.value) return false;
  attemptSeq++;
  torrent_cancel_resolving();
  L.rowOpening.value = null;
  L.reopening.value = false;
  return true;
}

export async function openTorrentRow(row: TorrentRow): Promise<void> {
  if (L.rowOpening.value !== null || !row.magnet) return;
  L.rowOpening.value = row.path;
  const mine = ++attemptSeq;
  try {
    const info = await torrent_open_source(row.magnet);
    if (mine !== attemptSeq) return release_if_idle();
    torrent_history_record(info, row.magnet);
    const videos = video_files(info);
    if (!videos.length) {
      box.torrentError.value = t('torrent.no_video');
      show_dialog();
      return;
    }
    const resume = torrent_resume_point(row);
    const file = videos.find((f) => f.index === resume?.index) ?? (videos.length === 1 ? videos[0] : undefined);
    if (file) await playTorrentFile(info, file);
    else L.pick.value = info;
  } catch (err) {
    if (mine !== attemptSeq) return;
    box.torrentError.value = torrent_error_text(err);
    // The dialog shows what failed, not the link typed before it.
    box.value.value = '';
    box.failed.value = false;
    show_dialog();
  } finally {
    if (L.rowOpening.value === row.path) L.rowOpening.value = null;
  }
}

// A torrent file of "Continue watching" (its position key).
export async function reopenTorrentItem(key: string): Promise<boolean> {
  L.reopening.value = true;
  const mine = ++attemptSeq;
  try {
    const got = await torrent_reopen(key);
    if (mine !== attemptSeq) {
      release_if_idle();
      return false;
    }
    if (!got) {
      toast(t('start.torrent_lost'));
      return false;
    }
    const file = got.info.files.find((f) => f.url === got.url)!;
    await playTorrentFile(got.info, file);
    return true;
  } finally {
    if (mine === attemptSeq) L.reopening.value = false;
  }
}

export function torrent_update_open(record: TorrentRecord, value = '', feedItem: string | null = null): void {
  L.updateFor.value = record;
  L.updateValue.value = value;
  L.updateSuggested.value = value !== '';
  L.updateFeedItem.value = feedItem;
  L.updateError.value = null;
  L.updateNote.value = null;
  L.updateBusy.value = false;
}

// The update button of a row without a feed: the catalog looks for a newer
// release of what the torrent came from; the update dialog opens either way.
export async function catalog_update(record: TorrentRecord): Promise<void> {
  const got = await find_update({ infoHash: record.infoHash, origin: (record.origin ?? null) as KeptTorrent['origin'] });
  if (got.kind === 'busy') return;
  if (got.kind === 'found') {
    toast(t('torrent.update_found'), { sub: got.release.title });
    torrent_update_open(record, got.source);
    return;
  }
  if (got.kind === 'manual') toast(t('torrent.update_manual'));
  else if (got.kind === 'none') toast(t('torrent.update_none'));
  else if (got.kind === 'failed') {
    console.error('torrent: the catalog update check failed:', got.error);
    toast(t('torrent.update_check_failed'));
  }
  torrent_update_open(record);
}

export function torrent_update_close(): void {
  if (L.updateBusy.value) return;
  L.updateFor.value = null;
}

export function torrent_update_as_new(): void {
  const value = L.updateValue.value.trim();
  L.updateFor.value = null;
  if (value) void openTorrentSource(value);
}

export async function torrent_update_submit(): Promise<void> {
  const value = L.updateValue.value.trim();
  const rec = L.updateFor.value;
  if (value === '' || !rec || L.updateBusy.value) return;
  if (isFeedUrl(value) && !isTorrentLink(value)) {
    await attachFeedToTorrent(rec, value);
    return;
  }
  if (!isTorrentLink(value)) {
    L.updateError.value = t('torrent.update_not_magnet');
    return;
  }
  L.updateBusy.value = true;
  L.updateError.value = null;
  try {
    const done = await torrent_relocate_to(rec, value);
    L.updateBusy.value = false;
    L.updateFor.value = null;
    refresh_recent_links();
    await refresh_rows();
    toast(t('torrent.updated', { matched: done.matched, added: done.added }));
    if (video_files(done.info).length) L.pick.value = done.info;
  } catch (err) {
    const text = String(err);
    L.updateError.value = text.includes('same_torrent')
      ? t('torrent.update_same')
      : text.includes('no_hash')
        ? t('torrent.update_not_magnet')
        : t('torrent.failed', { reason: text });
  } finally {
    L.updateBusy.value = false;
  }
}
