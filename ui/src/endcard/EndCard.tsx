// The end card and the skip button.
import { queue, playback, type QueueEntry } from '../ops/playback';
import { is_link } from '../player/format';
import { cancel_advance, dismiss_end_card, EndCardStore, play_card, skip_now } from './endcard';
import { windowState } from '../ops/ops';
import { skip_label } from '../playback/chapters';
import { t } from '../i18n/locale';

export function SkipButton() {
  const h = EndCardStore.hint.value;
  if (!h) return null;
  const label = 'entry' in h.target ? t('skip.next_episode') : skip_label(h.kind);
  return (
    <button
      class={`skip-button${windowState.mini.value ? ' compact' : ''}`}
      style={`opacity: ${h.fade}; --left: ${h.left}`}
      onClick={(e) => {
        e.stopPropagation();
        skip_now();
      }}
      onDblClick={(e) => e.stopPropagation()}
    >
      {label}
    </button>
  );
}

function Card({ entry, label, counting }: { entry: QueueEntry; label: string; counting: boolean }) {
  const poster = queue.posters.value[entry.path];
  return (
    <button
      class={`end-card-entry${counting ? ' counting' : ''}`}
      onClick={(e) => {
        e.stopPropagation();
        play_card(entry);
      }}
    >
      <span class="end-card-label">{label}</span>
      <span class="end-card-poster">
        {poster ? <img src={poster} alt="" /> : is_link(entry.path) ? <span class="link-icon" /> : null}
        {counting ? <span class="end-card-progress" key={EndCardStore.seq.value} /> : null}
      </span>
      <span class="end-card-title">{entry.title}</span>
    </button>
  );
}

export function EndCard() {
  const s = EndCardStore;
  if (!s.shown.value) return null;
  const next = s.next.value;
  const prev = s.prev.value;
  const counting = s.advancing.value;
  return (
    <div
      class="end-card"
      onClick={(e) => {
        e.stopPropagation();
        cancel_advance();
      }}
      onDblClick={(e) => e.stopPropagation()}
    >
      <div class="end-card-entries">
        {prev ? <Card entry={prev} label={t('end.prev')} counting={false} /> : null}
        {next ? <Card entry={next} label={t('end.next')} counting={counting} /> : null}
      </div>
      <div class="end-card-actions">
        <button
          class="replay"
          onClick={(e) => {
            e.stopPropagation();
            void playback.togglePause();
          }}
        >
          {t('osc.replay')}
        </button>
        {counting ? (
          <button
            class="stay"
            onClick={(e) => {
              e.stopPropagation();
              cancel_advance();
            }}
          >
            {t('end.cancel')}
          </button>
        ) : null}
        <button
          class="hide"
          data-tip={t('end.hide_tip')}
          onClick={(e) => {
            e.stopPropagation();
            dismiss_end_card();
          }}
        >
          {t('end.hide')}
        </button>
      </div>
    </div>
  );
}
