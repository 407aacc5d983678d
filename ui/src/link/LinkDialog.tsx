// "Link or torrent": paste a web address, stream, magnet, torrent address or
// feed; the recent links; a local .torrent; yt-dlp when a site needs it.
import { t } from '../i18n/locale';
import { display_name, magnet_label } from '../player/format';
import { ytdlpState } from '../player/stores';
import { isFeedUrl, isTorrentLink } from '../torrent/feeds';
import { TorrentStore } from '../torrent/store';
import { DialogFrame, Spinner } from '../widgets/LinkFrame';
import { closeLinkDialog, fixYtdlp, forgetRecentLink, pickTorrentFileFromDisk, submitLink, ytdlp_located } from './flows';
import { LinkDialogStore as L } from '../torrent/dialog_state';

function Status() {
  const value = L.box.value.value.trim();
  const located = ytdlp_located();
  if (L.feedBusy.value)
    return (
      <div class="link-status busy" role="status">
        <Spinner /> {t('feed.reading')}
      </div>
    );
  if (TorrentStore.resolving.value)
    return (
      <div class="link-status busy" role="status">
        <Spinner /> {t('torrent.resolving')} <span class="link-hint">{t('torrent.resolving_hint')}</span>
      </div>
    );
  const err = L.box.torrentError.value;
  if (err) return <div class="link-error" role="alert">{err}</div>;
  const said = L.box.ytdlpSaid.value;
  if (L.box.failed.value)
    return (
      <div class="link-error" role="alert">
        {said ? t('link.failed_said', { reason: said }) : located ? t('link.failed_stale') : t('link.failed_missing')}
      </div>
    );
  if (value && isFeedUrl(value) && !isTorrentLink(value)) return <div class="link-hint">{t('link.feed_tip')}</div>;
  return <div class="link-hint">{located ? t('link.hint_ytdlp') : t('link.hint_plain')}</div>;
}

function Recent() {
  const recent = L.box.recent.value;
  if (!recent.length || L.box.value.value.trim() !== '') return null;
  const titles = L.box.titles.value;
  return (
    <ul class="link-recent">
      {recent.map((link) => (
        <li key={link} class="link-recent-row">
          <button type="button" class="link-recent-open" title={magnet_label(link)} onClick={() => submitLink(link)}>
            {titles[link] || display_name(link)}
          </button>
          <button
            type="button"
            class="link-recent-forget"
            title={t('link.forget')}
            aria-label={t('link.forget')}
            onClick={() => forgetRecentLink(link)}
          >
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

function YtdlpButton() {
  const st = ytdlpState.value;
  const located = st.path !== null;
  if (located && !(L.box.failed.value && st.managed)) return null;
  const busy = L.ytdlpBusy.value;
  const pct = L.ytdlpPct.value;
  const label = busy
    ? pct !== null
      ? t('link.ytdlp_pct', { percent: pct })
      : t('link.ytdlp_working')
    : located
      ? t('link.ytdlp_update')
      : t('link.ytdlp_install');
  return (
    <button
      type="button"
      class={`btn outline ytdlp${busy && pct !== null ? ' progressing' : ''}`}
      style={busy && pct !== null ? `--pct: ${pct}%` : undefined}
      disabled={busy}
      onClick={() => void fixYtdlp()}
    >
      {label}
    </button>
  );
}

export function LinkDialog() {
  if (!L.linkOpen.value) return null;
  const waiting = TorrentStore.resolving.value || L.feedBusy.value;
  const blank = L.box.value.value.trim() === '';
  return (
    <DialogFrame title={t('link.title')} onClose={closeLinkDialog}>
      <input
        class="link-input"
        type="text"
        ref={(el) => {
          L.box.inputEl = el;
        }}
        placeholder={t('link.placeholder')}
        spellcheck={false}
        autocomplete="off"
        autocorrect="off"
        autocapitalize="off"
        value={L.box.value.value}
        onInput={(e) => (L.box.value.value = (e.target as HTMLInputElement).value)}
        onFocus={(e) => (e.target as HTMLInputElement).select()}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            submitLink();
          }
        }}
      />
      <Status />
      <Recent />
      <div class="dialog-actions">
        <button
          type="button"
          class="btn outline"
          title={t('link.torrent_file_tip')}
          disabled={waiting}
          onClick={() => void pickTorrentFileFromDisk()}
        >
          {t('link.torrent_file')}
        </button>
        <YtdlpButton />
        <span class="spacer" />
        <button type="button" class="btn primary" disabled={blank || waiting} onClick={() => submitLink()}>
          {t('link.open')}
        </button>
      </div>
    </DialogFrame>
  );
}
