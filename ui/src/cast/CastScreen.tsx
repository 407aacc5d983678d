// The cast screen over the video while the TV plays. Clicks go through to
// the page's video handling (a click steers the TV, a double click toggles
// fullscreen), hence the drag-surface marks.
import { t } from '../i18n/locale';
import { PlayerStore } from '../player/store';
import { CastIcon } from './icons';
import { state_label_key } from './logic';
import { CastStore } from './store';

export function CastScreen() {
  if (!CastStore.remote.value) return null;
  return (
    <div class="overlay castscreen" data-drag-surface>
      <div class="castscreen-box" data-drag-surface>
        <CastIcon />
        <div class="castscreen-title" data-drag-surface>
          {t('cast.casting_on', { name: CastStore.deviceName.value ?? '' })}
        </div>
        <div class="castscreen-media" data-drag-surface>
          {PlayerStore.displayTitle.value}
        </div>
        {CastStore.busy.value ? (
          <div class="castscreen-state" data-drag-surface>
            {t(state_label_key(CastStore.state.value))}
          </div>
        ) : null}
        {CastStore.notice.value ? (
          <div class="castscreen-notice" data-drag-surface>
            {CastStore.notice.value}
          </div>
        ) : null}
      </div>
    </div>
  );
}
