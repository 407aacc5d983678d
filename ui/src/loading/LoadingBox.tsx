// The centred loading box: while a link or torrent opens, while this player
// opens what a watch-together room plays, while a torrent file that plays
// waits for data, or, when nothing is being opened, while the upscaling
// shader prepares.
import { effect, signal } from '@preact/signals';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/locale';
import { format_time } from '../player/format';
import { LinkDialogStore } from '../player/stores';
import { UpscaleStore } from '../upscale/upscale';

// Set by the link and torrent flows: the title (a text key), the second line
// (the torrent's label) and when it began; `advice` (a text key) is the swarm
// advice, which takes the second line while it holds.
export const LoadingStore = {
  title: signal<string | null>(null),
  sub: signal<string | null>(null),
  since: signal(0),
  advice: signal<string | null>(null),
  // When this player began opening what its room plays; 0 while it does not.
  roomSince: signal(0),
  // How far the opening torrent's check of its files has come (percent),
  // null while it does not check.
  checking: signal<number | null>(null),
  // Since when the playing torrent file waits for data; 0 while it does not.
  waitingSince: signal(0),
};

export interface LoadingView {
  title: string;
  sub: string | null;
  since: number;
  shaded: boolean;
}

export function loading_view(now: number): LoadingView | null {
  if (LinkDialogStore.busy.value) {
    const advice = LoadingStore.advice.value;
    const checking = LoadingStore.checking.value;
    return {
      title: checking !== null ? t('torrent.verifying_pct', { percent: checking }) : t(LoadingStore.title.value ?? 'load.opening'),
      sub: advice ? t(advice) : LoadingStore.sub.value,
      since: LoadingStore.since.value || now,
      shaded: false,
    };
  }
  const room = LoadingStore.roomSince.value;
  if (room > 0) return { title: t('sync.opening'), sub: null, since: room, shaded: false };
  const waiting = LoadingStore.waitingSince.value;
  if (waiting > 0) {
    const advice = LoadingStore.advice.value;
    return { title: t('load.stalled'), sub: advice ? t(advice) : null, since: waiting, shaded: false };
  }
  const since = UpscaleStore.preparingSince.value;
  if (since > 0) return { title: t('upscale.preparing'), sub: t('upscale.preparing_sub'), since, shaded: true };
  return null;
}

// Whoever makes the page busy starts the clock, if its flow did not; an end
// of busy forgets the title and the label, so the next opening starts clean.
export function loading_wire(): () => void {
  return effect(() => {
    if (LinkDialogStore.busy.value) {
      if (LoadingStore.since.peek() === 0) LoadingStore.since.value = Date.now();
    } else {
      LoadingStore.title.value = null;
      LoadingStore.sub.value = null;
      LoadingStore.since.value = 0;
    }
  });
}

export function LoadingBox() {
  const [now, setNow] = useState(Date.now());
  const view = loading_view(now);
  const shown = view !== null;
  useEffect(() => {
    if (!shown) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [shown]);
  if (!view) return null;
  return (
    <div class={`loading-box${view.shaded ? ' shaded' : ''}`} role="status">
      <div class="loading-spinner" />
      <div class="loading-title">{view.title}</div>
      <div class="loading-clock">{format_time(Math.max(0, (now - view.since) / 1000))}</div>
      {view.sub ? <div class="loading-sub">{view.sub}</div> : null}
    </div>
  );
}
