// Casting a file: choose the transport, prepare when the TV cannot take the
// file as it is, connect, load at the local position, follow the TV every
// 500 ms, catch a TV that never starts, fall back from DLNA to Chromecast
// once, and stop, resuming the local player where the TV was.
import { t } from '../i18n/locale';
import { links } from '../page_state/links';
import { mpv_command, mpv_set_property } from '../player/mpv';
import { PlayerStore, type Track } from '../player/store';
import { clear_toast, toast } from '../player/toast';
import { suspend_previews } from '../seekbar/previews';
import { undo_step_for_seek } from '../stepping/step';
import { set_volume } from '../playback/controls';
import { queue_neighbour, PlaylistStore } from '../queue/queue';
import { native } from './commands';
import {
  capabilities_text,
  device_kind,
  dlna_mime,
  error_key,
  extension_of,
  is_text_sub_codec,
  is_url,
  profile_for,
  transcode_needed,
  transport_for,
  verdict_text,
} from './logic';
import { build_plan, cast_source, mpv_text, verdict_of } from './plan';
import { CastStore, cache_cap_gb, cast_mode_hls, dlnaFailures, load_profiles } from './store';
import type { RendererStatus, TorrentStream, Transport, TvEntry } from './types';
import { unexpected } from '../player/unexpected';

export const STATUS_MS = 500;
export const FIREWALL_MS = 8000;
export const STUCK_MS = 20000;
export const LEAD_BYTES = 24 * 1024 * 1024;
export const LEAD_MS = 45000;

export const Session = {
  pollTimer: null as ReturnType<typeof setInterval> | null,
  loadStartedAt: 0,
  resumeUnpaused: false,
  currentDevice: null as TvEntry | null,
  castSrcPath: null as string | null,
  sessionHls: null as string | null,
  preparedPath: null as string | null,
  preparedHidden: false,
  dlnaSubPath: null as string | null,
  advancing: false,
  // The player's own volume when casting began: the TV's volume is not ours.
  localVolume: null as number | null,
};
let started = false;
let fallbackDone = false;

export interface SessionLog {
  transport: Transport;
  model: string;
  capabilities: string;
  container: string | null;
  verdict: string | null;
  state: string;
  error: string | null;
  fetches: number;
  startedAt: number;
  endedAt: number | null;
  ending: string | null;
  // for the report's redaction only
  deviceName: string | null;
}
let log: SessionLog | null = null;

export function cast_session_log(): SessionLog | null {
  return log;
}

export function reset_session(): void {
  stop_poll();
  Object.assign(Session, {
    loadStartedAt: 0,
    resumeUnpaused: false,
    currentDevice: null,
    castSrcPath: null,
    sessionHls: null,
    preparedPath: null,
    preparedHidden: false,
    dlnaSubPath: null,
    advancing: false,
    localVolume: null,
  });
  started = false;
  fallbackDone = false;
  log = null;
  pollSeq = 0;
  CastStore.active.value = false;
  CastStore.state.value = 'idle';
  CastStore.deviceName.value = null;
  CastStore.kind.value = null;
  CastStore.transport.value = 'cast';
  CastStore.notice.value = null;
}

function log_status(st: RendererStatus): void {
  if (!log || log.endedAt !== null) {
    log = {
      transport: CastStore.transport.value,
      model: '',
      capabilities: '',
      container: null,
      verdict: null,
      state: st.state,
      error: null,
      fetches: 0,
      startedAt: Date.now(),
      endedAt: null,
      ending: null,
      deviceName: Session.currentDevice?.name ?? null,
    };
    return;
  }
  const d = Session.currentDevice;
  const plan = CastStore.plan.value;
  Object.assign(log, {
    transport: CastStore.transport.value,
    model: d?.model ?? '',
    capabilities: d ? capabilities_text(d) : '',
    container: plan?.container ?? null,
    verdict: plan ? verdict_text(plan.verdict) : null,
    state: st.state,
    error: st.error,
    fetches: st.fetches,
    deviceName: d?.name ?? log.deviceName,
  });
}

function end_log(message: string): void {
  if (!log || log.endedAt !== null) log_status({ state: CastStore.state.value } as RendererStatus);
  log!.endedAt = Date.now();
  log!.ending = message;
}

function is_private(path: string): boolean {
  return links.isPrivatePath(path);
}

function local_position(): number {
  return PlayerStore.timePos.value;
}

async function pause_local(): Promise<void> {
  await mpv_set_property('pause', true).catch(unexpected('cast/session: mpv_set_property pause'));
}

// The chosen audio track: a stream of the source counted among the source's
// own audio streams (mpv's list also holds external files), or an external file.
interface AudioChoice {
  audioIndex: number;
  channels: number;
  external: Track | null;
}

function audio_choice_of(track: Track | null): AudioChoice {
  if (track?.external && track.path) return { audioIndex: 0, channels: track.channels ?? 0, external: track };
  const own = PlayerStore.audioTracks.value.filter((a) => !a.external);
  const i = track ? own.findIndex((a) => a.id === track.id) : -1;
  return { audioIndex: Math.max(0, i), channels: track?.channels ?? 0, external: null };
}

function audio_choice(): AudioChoice {
  return audio_choice_of(PlayerStore.audioTracks.value.find((a) => a.selected) ?? null);
}

async function channels_of(fromTrack: number): Promise<number> {
  if (fromTrack > 0) return fromTrack;
  const n = Number(await mpv_text('audio-params/channel-count'));
  return Number.isFinite(n) && n > 0 ? n : 6;
}

function sub_path_for_dlna(): string | null {
  const s = PlayerStore.subTracks.value.find((x) => x.selected && !x.secondary);
  return s && s.external && s.path && is_text_sub_codec(s.codec) ? s.path : null;
}

export interface StartOptions {
  keepSession?: boolean;
  forceTransport?: Transport;
}

function transport_of(entry: TvEntry, path: string): Transport {
  return transport_for(profile_for(load_profiles(), entry), entry, path, dlnaFailures);
}

export async function cast_start(entry: TvEntry, opts: StartOptions = {}): Promise<boolean> {
  if (!opts.keepSession && !opts.forceTransport) fallbackDone = false;
  Session.currentDevice = entry;
  CastStore.kind.value = device_kind(entry);
  const file = PlayerStore.filePath.value;
  if (!PlayerStore.hasFile.value || !file) return false;
  const source = await cast_source(file);
  if (source.kind === 'refuse') {
    toast(source.reason);
    return false;
  }
  if (source.kind === 'stream') return stream_start(entry, source.stream, opts);
  const path = source.path;
  const transport = opts.forceTransport ?? transport_of(entry, path);
  if (transport === 'dlna') return dlna_start(entry, path, opts);
  if (!entry.cast) return false;
  const verdict = await verdict_of(path);
  if (verdict.kind === 'refuse') {
    toast(verdict.reason ?? '');
    return false;
  }
  // After a fallback the player is paused by the DLNA start; what counts is
  // how it was before that.
  const cast = entry.cast;
  if (!opts.keepSession && !(await connect(entry, 'cast_connect', () => native.cast_connect(cast), !opts.forceTransport))) return false;
  CastStore.transport.value = 'cast';
  keep_local_volume();
  CastStore.active.value = true;
  CastStore.deviceName.value = entry.name;
  CastStore.state.value = opts.keepSession ? 'loading' : 'connecting';
  CastStore.time.value = local_position();
  CastStore.duration.value = PlayerStore.duration.value;
  started = false;
  Session.castSrcPath = path;
  const videoFormat = await mpv_text('video-format');
  const hevc = videoFormat === 'hevc';
  const choice = audio_choice();
  // HLS packaging takes the source's own streams only: an external audio
  // track goes into a prepared copy.
  Session.sessionHls = cast_mode_hls() && videoFormat === 'h264' && !choice.external ? 'ts' : null;
  const hidden = is_private(path);
  let sendPath = path;
  if (Session.sessionHls || verdict.kind === 'prepare' || choice.external) {
    CastStore.state.value = 'preparing';
    const channels = await channels_of(choice.channels);
    const args = { path, audioIndex: choice.audioIndex, transcodeAudio: verdict.transcodeAudio, channels };
    try {
      sendPath = choice.external
        ? await prepared_with_file(path, choice.external, hevc)
        : Session.sessionHls
          ? await with_progress(() => native.cast_hls_prepare({ ...args, fmp4: false, duration: PlayerStore.duration.value }))
          : await prepared_copy(args, hevc);
    } catch (err) {
      console.error('cast prepare failed:', err);
      if (CastStore.active.value) await cast_stop({ osd: 'cast.prepare_failed' });
      return false;
    }
    if (!CastStore.active.value) return false;
    if (!Session.sessionHls) {
      Session.preparedPath = sendPath;
      Session.preparedHidden = hidden;
    }
  }
  await pause_local();
  CastStore.state.value = 'loading';
  CastStore.time.value = local_position();
  Session.loadStartedAt = Date.now();
  const hls = Session.sessionHls;
  return load_and_follow('cast_load', () =>
    native.cast_load({ path: sendPath, position: local_position(), title: title_for(hidden), hidden, hls }),
  );
}

function title_for(hidden: boolean): string | null {
  return hidden ? null : PlayerStore.displayTitle.value;
}

// Sends the load; the status poll follows the TV from then on.
async function load_and_follow(what: string, load: () => Promise<unknown>): Promise<boolean> {
  try {
    await load();
  } catch (err) {
    console.error(`${what} failed:`, err);
    await cast_stop({ osd: 'cast.err_load', resumeLocal: true });
    return false;
  }
  start_poll();
  return true;
}

async function prepared_copy(
  args: { path: string; audioIndex: number; transcodeAudio: boolean; channels: number },
  hevc: boolean,
): Promise<string> {
  const cached = await native
    .cast_prepare_cached({ path: args.path, audioIndex: args.audioIndex, transcodeAudio: args.transcodeAudio })
    .catch(unexpected('cast/session: .cast_prepare_cached', null));
  if (typeof cached === 'string' && cached !== '') return cached;
  return with_progress(() =>
    native.cast_prepare({
      ...args,
      hevcTag: hevc,
      duration: PlayerStore.duration.value,
      capBytes: cache_cap_gb() * 1024 ** 3,
    }),
  );
}

// A copy with the video of `path` and the audio of an external file: the
// cached one when there is one, else made with progress shown.
async function prepared_with_file(path: string, track: Track, hevc: boolean): Promise<string> {
  const channels = track.channels || 6;
  const args = {
    path,
    audio: [{ file: track.path!, index: 0, lang: track.lang, title: track.title, transcode: transcode_needed(track.codec), channels }],
    subs: [],
    hevcTag: hevc,
    duration: PlayerStore.duration.value,
    capBytes: cache_cap_gb() * 1024 ** 3,
  };
  const cached = await native.cast_prepare_tracks({ ...args, probe: true }).catch(unexpected('cast/session: native.cast_prepare_tracks', null));
  if (typeof cached === 'string' && cached !== '') return cached;
  const made = await with_progress(() => native.cast_prepare_tracks({ ...args, probe: false }));
  if (!made) throw 'prepare gave no file';
  return made;
}

// Shows the preparation's progress while `run` works.
async function with_progress<T>(run: () => Promise<T>): Promise<T> {
  const show = (f: number) => {
    const frac = Math.min(1, Math.max(0, Number.isFinite(f) ? f : 0));
    toast(t('cast.preparing', { pct: Math.round(frac * 100) }), { sticky: true, progress: frac });
  };
  show(0);
  const stop = native.on_prepare_progress(show);
  try {
    return await run();
  } finally {
    stop();
  }
}

async function dlna_start(entry: TvEntry, path: string, opts: StartOptions): Promise<boolean> {
  if (!entry.dlna) return false;
  if (is_url(path)) {
    toast(t('cast.local_only'));
    return false;
  }
  const dlna = entry.dlna;
  if (!opts.keepSession && !(await connect(entry, 'dlna_connect', () => native.dlna_connect(dlna), true))) return false;
  go_remote(entry, 'dlna');
  Session.castSrcPath = path;
  Session.sessionHls = null;
  await pause_local();
  Session.loadStartedAt = Date.now();
  Session.dlnaSubPath = sub_path_for_dlna();
  const hidden = is_private(path);
  const subtitle = Session.dlnaSubPath;
  return load_and_follow('dlna_load', () =>
    native.dlna_load({ path, position: local_position(), title: title_for(hidden), hidden, subtitle }),
  );
}

// Connects with the connecting message up; a failure says the TV is not
// responding. `remember` notes whether the local player was playing.
async function connect(entry: TvEntry, what: string, run: () => Promise<unknown>, remember: boolean): Promise<boolean> {
  toast(t('cast.connecting', { name: entry.name }), { sticky: true });
  try {
    await run();
  } catch (err) {
    console.error(`${what} failed:`, err);
    toast(t('cast.err_unreachable'));
    return false;
  }
  if (remember) Session.resumeUnpaused = !PlayerStore.paused.value;
  return true;
}

function keep_local_volume(): void {
  if (!CastStore.active.value) Session.localVolume = PlayerStore.volume.value;
}

function go_remote(entry: TvEntry, transport: Transport): void {
  CastStore.transport.value = transport;
  suspend_previews(true);
  keep_local_volume();
  CastStore.active.value = true;
  CastStore.deviceName.value = entry.name;
  CastStore.state.value = 'loading';
  CastStore.time.value = local_position();
  CastStore.duration.value = PlayerStore.duration.value;
  started = false;
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

async function stream_start(entry: TvEntry, stream: TorrentStream, opts: StartOptions): Promise<boolean> {
  const mime = dlna_mime(entry.dlna, stream.ext);
  let transport: Transport;
  if (entry.dlna && mime !== null) transport = 'dlna';
  else if (entry.cast && (await verdict_of(stream.name)).kind === 'direct') transport = 'cast';
  else {
    toast(entry.dlna ? t('cast.stream_format', { what: stream.ext || '?' }) : t('cast.stream_needs_dlna'));
    return false;
  }
  // Build a lead so the TV does not catch up with the download at once.
  const began = Date.now();
  let size = 0;
  toast(t('cast.stream_buffering', { percent: 0 }), { sticky: true, progress: 0 });
  for (;;) {
    const st = await native.torrent_status(stream.infoHash, stream.index).catch(unexpected('cast/session: native.torrent_status', null));
    if (st && st.file_size > 0) size = st.file_size;
    const done = st?.file_done ?? 0;
    const target = size > 0 ? Math.min(LEAD_BYTES, size) : LEAD_BYTES;
    if (done >= target || Date.now() - began >= LEAD_MS) break;
    const frac = done / target;
    toast(t('cast.stream_buffering', { percent: Math.round(frac * 100) }), { sticky: true, progress: frac });
    await sleep(500);
  }
  const part = transport === 'dlna' ? entry.dlna! : entry.cast!;
  const connecting = () => (transport === 'dlna' ? native.dlna_connect(entry.dlna!) : native.cast_connect(entry.cast!));
  if (!opts.keepSession && !(await connect(entry, 'stream connect', connecting, true))) return false;
  const file = PlayerStore.filePath.value ?? '';
  const hidden = is_private(file);
  let url: string;
  try {
    url = await native.cast_serve_torrent({ infoHash: stream.infoHash, index: stream.index, name: stream.name, deviceIp: part.ip, hidden });
  } catch (err) {
    console.error('cast_serve_torrent failed:', err);
    toast(t('cast.err_load'));
    return false;
  }
  go_remote(entry, transport);
  Session.castSrcPath = null;
  Session.sessionHls = null;
  await pause_local();
  Session.loadStartedAt = Date.now();
  Session.dlnaSubPath = transport === 'dlna' ? sub_path_for_dlna() : null;
  const title = title_for(hidden);
  const subtitle = Session.dlnaSubPath;
  return load_and_follow('stream load', () =>
    transport === 'dlna'
      ? native.dlna_load_url({
          url,
          mime: mime ?? 'video/mp4',
          size,
          duration: PlayerStore.duration.value,
          position: local_position(),
          title,
          subtitle,
        })
      : native.cast_load_url({ url, name: stream.name, position: local_position(), title }),
  );
}

// --- the status poll -------------------------------------------------------

let pollSeq = 0;
let pollWaiting = false;

function start_poll(): void {
  stop_poll();
  const seq = ++pollSeq;
  pollWaiting = false;
  Session.pollTimer = setInterval(() => void status_round(seq), STATUS_MS);
}

function stop_poll(): void {
  if (Session.pollTimer) clearInterval(Session.pollTimer);
  Session.pollTimer = null;
  pollSeq++;
}

// A round never starts while the previous one still waits, so an older status
// cannot overwrite a newer one.
async function status_round(seq: number): Promise<void> {
  if (pollWaiting || !CastStore.active.value || Session.advancing) return;
  pollWaiting = true;
  let st: RendererStatus | null;
  const transport = CastStore.transport.value;
  try {
    // A failed poll reads as no answer; the next poll asks again.
    st = await (transport === 'dlna' ? native.dlna_status() : native.cast_status()).catch(() => null);
  } finally {
    pollWaiting = false;
  }
  if (!st || seq !== pollSeq || !CastStore.active.value || Session.advancing) return;
  await apply_status(st, transport);
}

async function apply_status(st: RendererStatus, transport: Transport): Promise<void> {
  log_status(st);
  CastStore.state.value = st.state;
  if (typeof st.time === 'number' && Number.isFinite(st.time)) CastStore.time.value = st.time;
  if (typeof st.duration === 'number' && st.duration > 0) CastStore.duration.value = st.duration;
  if (typeof st.volume === 'number' && Number.isFinite(st.volume)) CastStore.volume.value = st.volume;
  CastStore.muted.value = !!st.muted;
  CastStore.volumeKnown.value = !!st.volume_known;
  CastStore.volumeFixed.value = !!st.volume_fixed;
  if (st.device) CastStore.deviceName.value = st.device;
  const dlnaNotStarted = transport === 'dlna' && !started;
  switch (st.state) {
    case 'playing':
    case 'paused':
      if (!started) {
        started = true;
        toast(t('cast.casting_on', { name: CastStore.deviceName.value ?? '' }));
      }
      break;
    case 'ended':
      if (dlnaNotStarted && (await fall_back('refused'))) return;
      if (await cast_advance(1, { auto: true })) return;
      await cast_stop({ osd: 'cast.ended', resumeLocal: true, resumePaused: true });
      return;
    case 'stopped':
      if (dlnaNotStarted && (await fall_back('refused'))) return;
      await cast_stop({ osd: 'cast.stopped', resumeLocal: true, resumePaused: true });
      return;
    case 'error':
      if (dlnaNotStarted && (await fall_back('refused'))) return;
      await cast_stop({ osd: error_key(st.error), resumeLocal: true });
      return;
  }
  if (started) return;
  const since = Date.now() - Session.loadStartedAt;
  if (st.fetches === 0 && since > FIREWALL_MS) {
    await cast_stop({ osd: 'cast.err_firewall', resumeLocal: true });
    return;
  }
  if (st.fetches > 0 && since > STUCK_MS) {
    if (transport === 'dlna' && (await fall_back('silent'))) return;
    await cast_stop({ osd: 'cast.stuck', resumeLocal: true });
  }
}

async function fall_back(reason: 'refused' | 'silent'): Promise<boolean> {
  const entry = Session.currentDevice;
  if (!entry?.cast || !Session.castSrcPath || fallbackDone) return false;
  fallbackDone = true;
  dlnaFailures.add(`${entry.key}|${extension_of(Session.castSrcPath)}`);
  console.log(`cast: DLNA ${reason}, falling back to Chromecast`);
  stop_poll();
  CastStore.active.value = false;
  await native.dlna_disconnect().catch(unexpected('cast/session: native.dlna_disconnect'));
  toast(t(reason === 'silent' ? 'cast.dlna_silent' : 'cast.dlna_refused'), { sticky: true });
  const ok = await cast_start(entry, { forceTransport: 'cast' });
  if (!ok) toast(t('cast.dlna_refused_failed'));
  return true;
}

// --- stopping ----------------------------------------------------------------

export interface StopOptions {
  osd?: string;
  resumeLocal?: boolean;
  resumePaused?: boolean;
}

export async function cast_stop(opts: StopOptions = {}): Promise<void> {
  stop_poll();
  suspend_previews(false);
  const message = opts.osd ? t(opts.osd) : '';
  end_log(message);
  const wasActive = CastStore.active.value;
  const transport = CastStore.transport.value;
  CastStore.active.value = false;
  CastStore.state.value = 'idle';
  CastStore.deviceName.value = null;
  CastStore.kind.value = null;
  native.cast_prepare_cancel().catch(unexpected('cast/session: native.cast_prepare_cancel'));
  let position = 0;
  try {
    const v = await (transport === 'dlna' ? native.dlna_disconnect() : native.cast_disconnect());
    position = typeof v === 'number' && Number.isFinite(v) ? v : 0;
  } catch {
    position = 0;
  }
  const volume = Session.localVolume;
  Session.localVolume = null;
  if (wasActive && volume !== null && Number.isFinite(volume)) await set_volume(volume);
  const prepared = Session.preparedPath;
  if (prepared && (Session.preparedHidden || cache_cap_gb() === 0)) native.cast_forget_prepared(prepared).catch(unexpected('cast/session: native.cast_forget_prepared'));
  Object.assign(Session, { preparedPath: null, preparedHidden: false, castSrcPath: null, sessionHls: null, dlnaSubPath: null, currentDevice: null });
  CastStore.notice.value = null;
  CastStore.transport.value = 'cast';
  if (message) toast(message);
  else clear_toast();
  if (wasActive && opts.resumeLocal && PlayerStore.hasFile.value) {
    const at = position > 0 ? position : CastStore.time.value;
    if (at > 0 && Number.isFinite(at)) {
      await undo_step_for_seek();
      await mpv_command('seek', [at, 'absolute']).catch(unexpected('cast/session: mpv_command seek'));
    }
    if (Session.resumeUnpaused && !opts.resumePaused) await mpv_set_property('pause', false).catch(unexpected('cast/session: mpv_set_property pause'));
  }
}

export function cast_stop_and_resume(): Promise<void> {
  return cast_stop({ osd: 'cast.stopped', resumeLocal: true });
}

// --- track changes while remote -------------------------------------------

export async function cast_switch_audio(track: Track): Promise<void> {
  if (!CastStore.remote.value || !Session.castSrcPath) return;
  if (CastStore.transport.value === 'dlna') {
    toast(t('cast.track_on_tv'));
    return;
  }
  const path = Session.castSrcPath;
  const choice = audio_choice_of(track);
  const args = { path, audioIndex: choice.audioIndex, transcodeAudio: transcode_needed(track.codec), channels: track.channels || 6 };
  try {
    const hls = Session.sessionHls;
    if (hls && choice.external) {
      toast(t('cast.track_on_tv'));
      return;
    }
    const hevc = !hls && (await mpv_text('video-format')) === 'hevc';
    const next = choice.external
      ? await prepared_with_file(path, track, hevc)
      : hls
        ? await with_progress(() => native.cast_hls_prepare({ ...args, fmp4: false, duration: PlayerStore.duration.value }))
        : await prepared_copy(args, hevc);
    if (!CastStore.active.value) return;
    const hidden = is_private(path);
    await native.cast_load({ path: next, position: CastStore.time.value, title: title_for(hidden), hidden, hls });
    if (!hls) {
      const before = Session.preparedPath;
      Session.preparedPath = next;
      Session.preparedHidden = hidden;
      if (hidden && before && before !== next) native.cast_forget_prepared(before).catch(unexpected('cast/session: native.cast_forget_prepared'));
    }
    toast(track.label);
  } catch (err) {
    console.error('castSwitchAudio failed:', err);
    toast(t('cast.prepare_failed'));
  }
}

export async function cast_switch_subtitle(track: Track | null): Promise<void> {
  if (!CastStore.remote.value || CastStore.transport.value !== 'dlna') return;
  if (!track || !track.external || !track.path || !is_text_sub_codec(track.codec)) {
    toast(t('cast.sub_on_tv'));
    return;
  }
  if (track.path === Session.dlnaSubPath || !Session.castSrcPath) return;
  Session.dlnaSubPath = track.path;
  Session.advancing = true;
  try {
    const hidden = is_private(Session.castSrcPath);
    await native.dlna_load({
      path: Session.castSrcPath,
      position: CastStore.time.value,
      title: title_for(hidden),
      hidden,
      subtitle: track.path,
    });
    toast(track.label);
  } catch (err) {
    console.error('dlna subtitle switch failed:', err);
    Session.advancing = false;
    await cast_stop({ osd: 'cast.err_load', resumeLocal: true });
  } finally {
    Session.advancing = false;
  }
}

// --- moving along the playlist ---------------------------------------------

export async function cast_advance(step: number, opts: { auto?: boolean } = {}): Promise<boolean> {
  if (opts.auto && !PlaylistStore.autoAdvance.value) return false;
  const entry = queue_neighbour(step);
  if (!entry) return false;
  return cast_play_entry(entry);
}

export async function cast_play_entry(entry: { index: number }): Promise<boolean> {
  const device = Session.currentDevice;
  if (!CastStore.active.value || !device) return false;
  Session.advancing = true;
  try {
    const old = PlayerStore.filePath.value;
    await mpv_command('playlist-play-index', [entry.index]).catch(unexpected('cast/session: mpv_command playlist-play-index'));
    await mpv_set_property('pause', false).catch(unexpected('cast/session: mpv_set_property pause'));
    const until = Date.now() + 8000;
    while (Date.now() < until && !(PlayerStore.filePath.value !== old && PlayerStore.duration.value > 0)) await sleep(60);
    await pause_local();
    await build_plan();
    return await cast_start(device, { keepSession: true });
  } finally {
    Session.advancing = false;
  }
}
