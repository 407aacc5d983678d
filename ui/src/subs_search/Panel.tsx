import './subs_search.css';
// The subtitle search panel: query, languages, results, quota and account.
import { useEffect, useRef } from 'preact/hooks';
import { invoke } from '../native';
import { current, t } from '../i18n/locale';
import { lang_name } from '../tracks/languages';
import {
  answer_fps_offer,
  can_sign_in,
  cancel_sign_in,
  choose_language,
  close_subtitle_search,
  download_subtitle,
  fps_off,
  language_choices,
  open_sign_in,
  search_subtitles,
  sign_in,
  sign_out,
  SIGN_UP_URL,
  SubtitleSearchStore as S,
  type Line,
  type SubtitleResult,
} from './store';
import { unexpected } from '../player/unexpected';

const number = (v: number) => new Intl.NumberFormat(current(), { maximumFractionDigits: 3 }).format(v);
const say = (line: Line | null) => (line ? t(line.key, line.values) : null);

// Keys typed into the panel stay in it.
const keep = (e: KeyboardEvent) => e.stopPropagation();

function status_key(): string | null {
  if (S.hashBlocked.value) return 'subs.hash_blocked';
  const hits = S.hits.value;
  if (!hits) return null;
  if (hits.length === 0) return S.hashTried.value && S.matchKind.value === 'hash' ? 'subs.no_exact' : null;
  if (S.matchKind.value === 'hash') return 'subs.by_hash';
  return S.hashTried.value ? 'subs.no_exact_then_title' : 'subs.by_title';
}

function meta(item: SubtitleResult): string {
  const parts = [item.language.toUpperCase()];
  if (item.parent && item.season !== null && item.episode !== null) parts.push(`${item.parent} · S${item.season}E${item.episode}`);
  else if (item.movie) parts.push(item.year !== null ? `${item.movie} (${item.year})` : item.movie);
  return parts.join(' · ');
}

function Row({ item }: { item: SubtitleResult }) {
  const name = item.release || item.file_name;
  const busy = S.busyId.value;
  const off = fps_off(item);
  return (
    <li class="subs-row" data-file-id={item.file_id}>
      <div class="subs-row-text">
        <div class="subs-release" title={name}>{name}</div>
        <div class="subs-meta">
          <span>{meta(item)}</span>
          {item.fps !== null ? (
            <span class={off ? 'subs-fps off' : 'subs-fps'} title={off ? t('subs.fps_off') : undefined}>
              {' · '}
              {t('info.fps', { value: number(item.fps) })}
            </span>
          ) : null}
          <span>{' · '}{t('subs.downloads', { count: number(item.downloads) })}</span>
        </div>
        <div class="subs-badges">
          {item.hash_match ? <span class="subs-badge hash">{t('subs.badge_hash')}</span> : null}
          {item.from_trusted ? <span class="subs-badge">{t('subs.badge_trusted')}</span> : null}
          {item.hearing_impaired ? <span class="subs-badge">{t('subs.badge_hi')}</span> : null}
          {item.ai_translated ? <span class="subs-badge warn">{t('subs.badge_ai')}</span> : null}
        </div>
      </div>
      <button class="subs-download" disabled={busy !== null} onClick={() => void download_subtitle(item)}>
        {busy === item.file_id ? t('subs.downloading') : t('subs.download')}
      </button>
    </li>
  );
}

function Account() {
  const a = S.account.value;
  const userRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (S.focusUser.value && userRef.current) {
      userRef.current.focus();
      userRef.current.scrollIntoView?.({ block: 'nearest' });
    }
  }, [S.focusUser.value, S.authOpen.value]);
  if (a?.signed_in) {
    return (
      <div class="subs-account">
        <div>{t('subs.signed_in', { name: a.username ?? '' })}</div>
        {a.remaining_downloads !== null && a.allowed_downloads !== null ? (
          <div>{t('subs.quota_account', { remaining: a.remaining_downloads, allowed: a.allowed_downloads })}</div>
        ) : null}
        <button disabled={S.authBusy.value} onClick={() => void sign_out()}>{t('subs.sign_out')}</button>
        {a.keychain_failed ? <div class="subs-note warn">{t('subs.keychain_failed')}</div> : null}
      </div>
    );
  }
  if (S.authOpen.value) {
    return (
      <div class="subs-account subs-form">
        <input
          ref={userRef}
          class="subs-user"
          placeholder={t('subs.username')}
          value={S.user.value}
          onInput={(e) => (S.user.value = (e.target as HTMLInputElement).value)}
          onKeyDown={keep}
        />
        <input
          class="subs-pass"
          type="password"
          placeholder={t('subs.password')}
          value={S.pass.value}
          onInput={(e) => (S.pass.value = (e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            keep(e);
            if (e.key === 'Enter') void sign_in();
          }}
        />
        <label class="subs-remember">
          <input
            type="checkbox"
            checked={S.remember.value}
            onChange={(e) => (S.remember.value = (e.target as HTMLInputElement).checked)}
          />
          {t('subs.remember')}
        </label>
        <div class="subs-note">{t('subs.remember_hint')}</div>
        <div class="subs-note">
          {t('subs.no_account')}{' '}
          <a
            href={SIGN_UP_URL}
            onClick={(e) => {
              e.preventDefault();
              void invoke('plugin:opener|open_url', { url: SIGN_UP_URL }).catch(unexpected('subs_search/Panel: invoke plugin:opener|open_url'));
            }}
          >
            {t('subs.register')}
          </a>
        </div>
        {S.authError.value ? <div class="subs-error">{say(S.authError.value)}</div> : null}
        <div class="subs-buttons">
          <button onClick={() => cancel_sign_in()}>{t('subs.cancel')}</button>
          <button disabled={!can_sign_in()} onClick={() => void sign_in()}>
            {S.authBusy.value ? t('subs.signing_in') : t('subs.sign_in')}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div class="subs-account">
      <div class="subs-note">{t('subs.sign_in_hint')}</div>
      <button onClick={() => open_sign_in()}>{t('subs.sign_in')}</button>
    </div>
  );
}

export function SubtitleSearchPanel() {
  const queryRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (S.open.value && queryRef.current) {
      queryRef.current.focus();
      queryRef.current.select();
    }
  }, [S.focusQuery.value, S.open.value]);
  if (!S.open.value) return null;
  const hits = S.hits.value;
  const ep = S.episode.value;
  const offer = S.fpsOffer.value;
  const quota = S.quota.value;
  const status = status_key();
  const stop = (e: Event) => e.stopPropagation();
  return (
    <div
      class="subs-panel"
      role="dialog"
      aria-label={t(S.slot.value === 'second' ? 'subs.title_second' : 'subs.title')}
      onClick={stop}
      onDblClick={stop}
      onPointerDown={stop}
      onWheel={stop}
      onContextMenu={(e) => {
        e.stopPropagation();
      }}
    >
      <div class="subs-head">
        <h2>{t(S.slot.value === 'second' ? 'subs.title_second' : 'subs.title')}</h2>
        <button class="subs-close" aria-label="×" onClick={() => close_subtitle_search()}>×</button>
      </div>
      <div class="subs-query">
        <input
          ref={queryRef}
          placeholder={t('subs.placeholder')}
          value={S.query.value}
          onInput={(e) => (S.query.value = (e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            keep(e);
            if (e.key === 'Enter') void search_subtitles();
            if (e.key === 'Escape') close_subtitle_search();
          }}
        />
        <button class="subs-search" disabled={S.busy.value} onClick={() => void search_subtitles()}>
          {S.busy.value ? t('subs.searching') : t('subs.search')}
        </button>
      </div>
      {offer ? (
        <div class="subs-offer">
          <div>{t('subs.fps_offer', { sub: number(offer.subFps), video: number(offer.videoFps) })}</div>
          <div class="subs-buttons">
            <button onClick={() => answer_fps_offer(false)}>{t('subs.fps_keep')}</button>
            <button onClick={() => answer_fps_offer(true)}>{t('subs.fps_fit')}</button>
          </div>
        </div>
      ) : null}
      {ep ? <div class="subs-note">{t('subs.episode_from_name', { season: ep.season, episode: ep.episode })}</div> : null}
      <div class="subs-langs">
        {language_choices().map((code) => (
          <button
            key={code || 'any'}
            class={code === S.lang.value ? 'subs-lang marked' : 'subs-lang'}
            onClick={() => choose_language(code)}
          >
            {code ? lang_name(code) : t('subs.lang_any')}
          </button>
        ))}
      </div>
      {status ? <div class="subs-status">{t(status)}</div> : null}
      {S.error.value ? <div class="subs-error">{say(S.error.value)}</div> : null}
      {S.error.value?.key === 'subs.no_key' ? (
        <div class="subs-key-where">{t('subs.no_key_where', { path: S.keyFile.value ?? 'opensubtitles.key' })}</div>
      ) : null}
      {hits ? (
        hits.length ? (
          <ul class="subs-list">
            {hits.map((h) => (
              <Row key={h.file_id} item={h} />
            ))}
          </ul>
        ) : (
          <div class="subs-empty">{t('subs.empty')}</div>
        )
      ) : null}
      {quota && quota.remaining !== null ? (
        <div class="subs-quota">
          {t('subs.quota', { count: quota.remaining })}
          {quota.reset ? ` · ${t('subs.quota_reset', { time: quota.reset })}` : ''}
        </div>
      ) : null}
      <Account />
    </div>
  );
}
