// Moving a torrent on disk over to a newer release, or attaching its feed.
import { t } from '../i18n/locale';
import { display_name } from '../player/format';
import { DialogFrame } from '../widgets/LinkFrame';
import { torrent_update_as_new, torrent_update_close, torrent_update_submit } from './flows';
import { LinkDialogStore as L } from '../torrent/dialog_state';

export function UpdateDialog() {
  const rec = L.updateFor.value;
  if (!rec) return null;
  const name = rec.name || display_name(rec.magnet);
  const item = L.updateFeedItem.value;
  const suggested = L.updateSuggested.value;
  const busy = L.updateBusy.value;
  const text = item
    ? t('torrent.update_feed_found', { name, item })
    : suggested
      ? t('torrent.update_suggested', { name })
      : t('torrent.update_why');
  const err = L.updateError.value;
  const note = L.updateNote.value;
  return (
    <DialogFrame title={t('torrent.update')} onClose={torrent_update_close}>
      <p class="setting-hint">{text}</p>
      <input
        class="link-input"
        type="text"
        spellcheck={false}
        autocomplete="off"
        placeholder={t('torrent.update_placeholder')}
        disabled={busy}
        value={L.updateValue.value}
        onFocus={(e) => (e.target as HTMLInputElement).select()}
        onInput={(e) => (L.updateValue.value = (e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            void torrent_update_submit();
          }
        }}
      />
      {err ? <div class="link-error" role="alert">{err}</div> : <div class="link-hint">{note ?? t('torrent.update_keeps')}</div>}
      <div class="dialog-actions">
        <span class="spacer" />
        {suggested && !item ? (
          <button type="button" class="btn outline" disabled={busy} onClick={torrent_update_as_new}>
            {t('torrent.update_as_new')}
          </button>
        ) : null}
        <button
          type="button"
          class="btn primary"
          disabled={busy || L.updateValue.value.trim() === ''}
          onClick={() => void torrent_update_submit()}
        >
          {busy ? t('torrent.resolving') : t('torrent.update_go')}
        </button>
      </div>
    </DialogFrame>
  );
}
