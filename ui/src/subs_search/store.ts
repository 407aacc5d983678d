// The online subtitle search: its state, the search by the file's hash or by
// title, the download that loads the file at once, the frame-rate offer and
// the account.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { mpv_get_property } from '../player/mpv';
import { PlayerStore, type Track } from '../player/store';
import { episode_from_name, type Episode } from '../player/format';
import { toast } from '../player/toast';
import { current } from '../i18n/locale';
import { parse_lang_list, subtitle_service_code } from '../tracks/languages';
import { attach_track, remove_external_sub } from '../tracks/choose';
import { attach_second_sub } from '../audio/second_sub';
import { set_sub_speed } from '../audio/delays';
import { rate_factor } from '../audio/delay_math';
import { memory } from '../audio/links';
import { forget_downloaded_sub, is_downloaded_sub, remember_downloaded_sub } from '../history/titles';
import { t } from '../i18n/locale';
import { unexpected } from '../player/unexpected';

export type Slot = 'main' | 'second';

export interface SubtitleResult {
  file_id: number;
  file_name: string;
  language: string;
  release: string;
  movie: string;
  year: number | null;
  parent: string;
  season: number | null;
  episode: number | null;
  downloads: number;
  hash_match: boolean;
  hearing_impaired: boolean;
  from_trusted: boolean;
  ai_translated: boolean;
  fps: number | null;
}

interface SearchPage {
  items: SubtitleResult[];
  match_kind: 'hash' | 'title';
  hash_tried: boolean;
  hash_blocked: boolean;
}

interface SubsDownload {
  path: string;
  remaining: number | null;
  reset: string | null;
}

export interface SubsAccount {
  signed_in: boolean;
  username: string | null;
  remembered_password: boolean;
  allowed_downloads: number | null;
  remaining_downloads: number | null;
  level: string | null;
  keychain_failed: boolean;
}

// An error line: a dictionary key and its values.
export interface Line {
  key: string;
  values?: Record<string, string | number>;
}

export const SIGN_UP_URL = 'https://www.opensubtitles.com/en/users/sign_up';

export const SubtitleSearchStore = {
  open: signal(false),
  query: signal(''),
  lang: signal(''),
  busy: signal(false),
  error: signal<Line | null>(null),
  hits: signal<SubtitleResult[] | null>(null),
  matchKind: signal<'hash' | 'title'>('title'),
  hashTried: signal(false),
  hashBlocked: signal(false),
  quota: signal<{ remaining: number | null; reset: string | null } | null>(null),
  busyId: signal<number | null>(null),
  langPrefs: signal<string[]>([]),
  slot: signal<Slot>('main'),
  videoFps: signal<number | null>(null),
  episode: signal<Episode | null>(null),
  fpsOffer: signal<{ subFps: number; videoFps: number; factor: number } | null>(null),
  account: signal<SubsAccount | null>(null),
  authOpen: signal(false),
  authBusy: signal(false),
  user: signal(''),
  pass: signal(''),
  remember: signal(false),
  authError: signal<Line | null>(null),
  // Where a key of the user's own goes, read when the search finds none.
  keyFile: signal<string | null>(null),
  // Focus requests for the panel's fields.
  focusQuery: signal(0),
  focusUser: signal(0),
};

const S = SubtitleSearchStore;

// The language choices: the preferred subtitle languages, or the interface
// language, then "any".
export function language_choices(): string[] {
  const prefs = S.langPrefs.value;
  return [...(prefs.length ? prefs : [current()]), ''];
}

export function fps_off(item: SubtitleResult): boolean {
  const v = S.videoFps.value;
  return item.fps !== null && v !== null && Math.abs(item.fps - v) > 0.1;
}

function playing_path(): string | null {
  return PlayerStore.hasFile.value ? PlayerStore.filePath.value : null;
}

let searchSeq = 0;
let accountSeq = 0;

export async function refresh_account(refresh: boolean): Promise<void> {
  const mine = ++accountSeq;
  try {
    const a = await invoke('subs_account', { refresh });
    if (mine === accountSeq) S.account.value = a;
  } catch (err) {
    console.error('account state failed:', err);
  }
}

export async function open_subtitle_search(slot: Slot = 'main'): Promise<void> {
  S.slot.value = slot;
  S.fpsOffer.value = null;
  S.error.value = null;
  S.hits.value = null;
  S.busyId.value = null;
  const path = playing_path();
  const slang = await mpv_get_property<string>('slang', 'string').catch(unexpected('subs_search/store: mpv_get_property slang', ''));
  S.langPrefs.value = parse_lang_list(typeof slang === 'string' ? slang : '');
  S.lang.value = S.langPrefs.value[0] ?? current();
  S.episode.value = path ? episode_from_name(path) : null;
  S.query.value = S.episode.value?.title || (path ? PlayerStore.displayTitle.value : '');
  const fps = path ? await mpv_get_property<number>('container-fps', 'double').catch(unexpected('subs_search/store: mpv_get_property container-fps', null)) : null;
  S.videoFps.value = typeof fps === 'number' && Number.isFinite(fps) && fps > 0 ? fps : null;
  S.open.value = true;
  S.authOpen.value = false;
  S.authError.value = null;
  void refresh_account(true);
  S.focusQuery.value++;
  if (path && !path.includes('://')) await search_subtitles();
}

export function close_subtitle_search(): void {
  S.open.value = false;
}

async function key_file(): Promise<string | null> {
  try {
    return await invoke('subs_key_file');
  } catch (err) {
    console.warn('subs_key_file failed:', err);
    return null;
  }
}

export async function search_subtitles(): Promise<void> {
  if (S.busy.value) return;
  const mine = ++searchSeq;
  S.busy.value = true;
  S.error.value = null;
  const ep = S.episode.value;
  const query = S.query.value.trim();
  try {
    const page = await invoke('subs_search', {
      path: playing_path(),
      query: query === '' ? null : query,
      languages: subtitle_service_code(S.lang.value),
      season: ep ? ep.season : null,
      episode: ep ? ep.episode : null,
    });
    if (mine !== searchSeq) return;
    S.hits.value = page.items;
    S.matchKind.value = page.match_kind;
    S.hashTried.value = page.hash_tried;
    S.hashBlocked.value = page.hash_blocked;
  } catch (err) {
    if (mine !== searchSeq) return;
    console.error('subtitle search failed:', err);
    S.hits.value = null;
    const noKey = String(err).includes('no API key');
    S.error.value = { key: noKey ? 'subs.no_key' : 'subs.failed' };
    if (noKey) S.keyFile.value = await key_file();
  } finally {
    if (mine === searchSeq) S.busy.value = false;
  }
}

export function choose_language(code: string): void {
  S.lang.value = code;
  void search_subtitles();
}

interface DownloadError {
  kind: string;
  message: string;
  reset: string | null;
}

function download_error(err: unknown): DownloadError {
  const text = String(err);
  try {
    const e = JSON.parse(text) as Partial<DownloadError>;
    if (e && typeof e.kind === 'string') return { kind: e.kind, message: String(e.message ?? text), reset: e.reset ?? null };
  } catch {
    // a plain text
  }
  return { kind: 'other', message: text, reset: null };
}

export async function download_subtitle(item: SubtitleResult): Promise<void> {
  if (S.busyId.value !== null) return;
  S.busyId.value = item.file_id;
  S.error.value = null;
  const slot = S.slot.value;
  try {
    const got = await invoke('subs_download', {
      fileId: item.file_id,
      videoPath: playing_path(),
      language: item.language || 'sub',
    });
    S.quota.value = { remaining: got.remaining, reset: got.reset };
    remember_downloaded_sub(got.path);
    if (slot === 'second') {
      if (await attach_second_sub(got.path)) {
        const t = PlayerStore.subTracks.value.find((x) => x.secondary) ?? null;
        memory.rememberSecond(PlayerStore.filePath.value, t);
      }
    } else {
      await attach_track('sub', got.path);
    }
    const offer = slot === 'main' ? fps_offer_for(item) : null;
    S.fpsOffer.value = offer;
    if (!offer) S.open.value = false;
  } catch (err) {
    console.error('subtitle download failed:', err);
    const e = download_error(err);
    if (e.kind === 'quota') {
      S.error.value = e.reset ? { key: 'subs.quota_spent_reset', values: { time: e.reset } } : { key: 'subs.quota_spent' };
      if (!S.account.value?.signed_in) open_sign_in();
    } else {
      S.error.value = { key: 'subs.download_failed_hint', values: { reason: e.message } };
    }
  } finally {
    S.busyId.value = null;
  }
}

export function fps_offer_for(item: SubtitleResult): { subFps: number; videoFps: number; factor: number } | null {
  const v = S.videoFps.value;
  if (item.fps === null || v === null || Math.abs(item.fps - v) <= 0.1) return null;
  const factor = rate_factor(item.fps, v);
  if (Math.abs(factor - PlayerStore.subSpeed.value) <= 1e-4) return null;
  return { subFps: item.fps, videoFps: v, factor };
}

export function answer_fps_offer(fit: boolean): void {
  const offer = S.fpsOffer.value;
  if (fit && offer) set_sub_speed(offer.factor, current());
  S.fpsOffer.value = null;
  S.open.value = false;
}

export function open_sign_in(): void {
  S.authOpen.value = true;
  S.authError.value = null;
  S.focusUser.value++;
}

export function cancel_sign_in(): void {
  S.authOpen.value = false;
  S.pass.value = '';
  S.authError.value = null;
}

export const can_sign_in = (): boolean => !S.authBusy.value && S.user.value.trim() !== '' && S.pass.value !== '';

export async function sign_in(): Promise<void> {
  if (!can_sign_in()) return;
  S.authBusy.value = true;
  S.authError.value = null;
  try {
    const a = await invoke('subs_login', {
      username: S.user.value.trim(),
      password: S.pass.value,
      rememberPassword: S.remember.value,
    });
    accountSeq++;
    S.account.value = a;
    S.authOpen.value = false;
    S.pass.value = '';
    void refresh_account(true);
  } catch (err) {
    S.authError.value = { key: 'subs.sign_in_failed', values: { reason: String(err) } };
  } finally {
    S.authBusy.value = false;
  }
}

export async function sign_out(): Promise<void> {
  if (S.authBusy.value) return;
  S.authBusy.value = true;
  try {
    accountSeq++;
    S.account.value = await invoke('subs_logout');
    S.pass.value = '';
  } catch (err) {
    console.error('sign out failed:', err);
  } finally {
    S.authBusy.value = false;
  }
}

// Removing a track from the menu deletes its file only when the program
// downloaded it.
export async function remove_subtitle(track: Track): Promise<void> {
  if (!(await remove_external_sub(track))) return;
  const path = track.path;
  if (path && is_downloaded_sub(path)) {
    try {
      await invoke('subs_delete_file', { path });
      forget_downloaded_sub(path);
      toast(t('osd.sub_deleted'));
      return;
    } catch (err) {
      console.error('deleting the subtitle file failed:', err);
    }
  }
  toast(t('osd.sub_removed'));
}
