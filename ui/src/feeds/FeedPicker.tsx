// Which torrent of a feed to open.
import { current, t } from '../i18n/locale';
import { DialogFrame } from '../widgets/LinkFrame';
import { LinkDialogStore as L } from '../torrent/dialog_state';
import { size_text, torrent_history_list } from '../torrent/history';
import { openFeedItem } from './flows';

function date_text(published: number): string {
  const lang = current() === 'zh' ? 'zh-CN' : current();
  return new Date(published * 1000).toLocaleDateString(lang, { day: 'numeric', month: 'short', year: 'numeric' });
}

export function FeedPicker() {
  const pick = L.feedPick.value;
  if (!pick) return null;
  const known = torrent_history_list();
  const title = pick.feed.title || t('feed.pick_title');
  return (
    <DialogFrame title={title} label={t('feed.pick_title')} onClose={() => (L.feedPick.value = null)}>
      <p class="setting-hint">{t('feed.pick_hint')}</p>
      <div class="feed-items picker-list">
        {pick.items.map((item, i) => {
          const isKnown = !!item.info_hash && !!known[item.info_hash.toLowerCase()];
          return (
            <button
              key={i}
              type="button"
              class={`menu-item feed-item${isKnown ? ' known' : ''}`}
              title={item.title}
              onClick={() => void openFeedItem(pick.url, item)}
            >
              <span class="feed-item-name">{item.title}</span>
              <span class="feed-item-meta">
                {isKnown ? <span class="feed-item-known">{t('feed.pick_known')}</span> : null}
                {item.published ? <span>{date_text(item.published)}</span> : null}
                {item.size ? <span>{size_text(item.size)}</span> : null}
              </span>
            </button>
          );
        })}
      </div>
    </DialogFrame>
  );
}
