// The control bar's menus: chapters, the queue, the folded "more" menu and
// the audio and subtitle track menus.
import { signal } from '@preact/signals';
import { t } from '../i18n/locale';
import { useEffect, useRef, useState } from 'preact/hooks';
import { format_chapter_time } from '../player/format';
import { PlayerStore, type Track } from '../player/store';
import { SecondSubStore } from '../player/stores';
import { UiStore, type MenuName } from '../page_state/ui_store';
import { playback, queue, type QueueEntry } from '../ops/playback';
import { links } from '../page_state/links';
import { mpv_command } from '../player/mpv';
import { AudioOutputStore, audioState, reset_delay, set_device_offset, set_sub_speed, step_delay, step_device_offset } from '../audio';
import { choose_second_sub, pick_second_sub, step_second_delay, set_second_delay, store_place } from '../audio/second_sub';
import { rate_factor, signed_seconds, SPEED_PRESETS } from '../audio/delay_math';
import { audio_badge, sub_badge } from '../tracks/badges';
import { actionKeys } from '../input/keys';
import { PlaybackFacade } from '../facade/facade';
import { MenuFrame, Row } from './MenuFrame';
import { drag_target, DRAG_START_PX, playlist_move_args } from './queue_drag';
import { mixState, ops } from '../ops/ops';
import { open_subtitle_search } from './dialogs';

// The menu was opened from the folded "more" menu and offers a way back.
export const fromMore = signal(false);

export { loop_label } from '../playback/controls';
import { loop_label } from '../playback/controls';

function close(): void {
  UiStore.menu.value = null;
  fromMore.value = false;
}

// The search panel takes the menu's place.
function find_subtitles(slot: 'main' | 'second'): void {
  close();
  open_subtitle_search(slot);
}

export function Back() {
  if (!fromMore.value || !UiStore.folded.value) return null;
  return (
    <Row
      label={t('ctx.back')}
      cls="back"
      onClick={() => {
        UiStore.menu.value = 'more';
      }}
    />
  );
}

import { chapter_label } from '../playback/chapters';
import { unexpected } from '../player/unexpected';

function useScrollMarked(dep: unknown) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.querySelector('.marked')?.scrollIntoView?.({ block: 'nearest' });
  }, [dep]);
  return ref;
}

export function ChapterMenu() {
  const s = PlayerStore;
  const ref = useScrollMarked(null);
  const current = s.chapterIndex.value;
  return (
    <div ref={ref}>
      <MenuFrame title={t('osc.chapters')} class="chapter-menu">
        <Back />
        {s.chapters.value.map((c) => (
          <Row
            key={c.index}
            label={chapter_label(c)}
            hint={format_chapter_time(c.time)}
            mark={c.index === current}
            onClick={() => {
              close();
              void playback.goToChapter(c);
            }}
          />
        ))}
      </MenuFrame>
    </div>
  );
}

export function QueueMenu() {
  const entries = queue.entries.value;
  const pos = PlayerStore.playlistPos.value;
  const ref = useScrollMarked(null);
  const [drag, setDrag] = useState<{ from: number; to: number; active: boolean } | null>(null);
  const dragRef = useRef<{ from: number; y: number; row: number; moved: boolean } | null>(null);
  const down = (e: PointerEvent, i: number) => {
    if ((e.target as Element).closest('.queue-remove') || e.button !== 0) return;
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    const row = (e.currentTarget as HTMLElement).getBoundingClientRect().height || 32;
    dragRef.current = { from: i, y: e.clientY, row, moved: false };
  };
  const move = (e: PointerEvent) => {
    const d = dragRef.current;
    if (!d) return;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.abs(dy) <= DRAG_START_PX) return;
    d.moved = true;
    setDrag({ from: d.from, to: drag_target(d.from, dy, d.row, entries.length), active: true });
  };
  const up = (e: PointerEvent, entry: QueueEntry) => {
    const d = dragRef.current;
    dragRef.current = null;
    if (!d) return;
    if (!d.moved) {
      close();
      void playback.playEntry(entry);
      return;
    }
    const to = drag_target(d.from, e.clientY - d.y, d.row, entries.length);
    setDrag(null);
    if (to === d.from) return;
    const [a, b] = playlist_move_args(entries[d.from]!.index, entries[to]!.index);
    void mpv_command('playlist-move', [a, b])
      .catch(unexpected('playlist-move'))
      .then(() => links.readQueue());
  };
  const shift = (i: number): number => {
    if (!drag?.active) return 0;
    if (i === drag.from) return drag.to - drag.from;
    if (drag.from < drag.to && i > drag.from && i <= drag.to) return -1;
    if (drag.from > drag.to && i < drag.from && i >= drag.to) return 1;
    return 0;
  };
  return (
    <div ref={ref}>
      <MenuFrame title={t('osc.queue')} class="queue-menu">
        <Back />
        {entries.map((e, i) => (
          <div
            key={e.index}
            class={`menu-row queue-row${e.index === pos ? ' marked' : ''}${drag?.active && i === drag.from ? ' dragging' : ''}`}
            role="menuitem"
            style={shift(i) ? `transform: translateY(${shift(i) * 100}%)` : undefined}
            onPointerDown={(ev) => down(ev, i)}
            onPointerMove={move}
            onPointerUp={(ev) => up(ev, e)}
            onClick={(ev) => ev.stopPropagation()}
          >
            <span class="menu-label">{e.title}</span>
            <RemoveButton cls="queue-remove" label={t('osc.queue_remove')} run={() => void playback.removeEntry(e)} />
          </div>
        ))}
      </MenuFrame>
    </div>
  );
}

export interface HiddenMenus {
  queue: boolean;
  chapter: boolean;
  audio: boolean;
  sub: boolean;
  cast: boolean;
}

export function MoreMenu({ shown }: { shown: HiddenMenus }) {
  const s = PlayerStore;
  const open = (m: MenuName) => {
    fromMore.value = true;
    UiStore.menu.value = m;
  };
  const lines: [keyof HiddenMenus, string, string | null][] = [
    ['queue', t('osc.queue'), null],
    ['chapter', t('osc.chapters'), null],
    ['audio', t('osc.audio'), audio_badge(s.audioTracks.value, mixState.on.value ? mixState.playing.value : 0)],
    ['sub', t('osc.subs'), sub_badge(s.subTracks.value)?.text ?? null],
    ['cast', t('cast.tip'), null],
  ];
  const any = lines.filter(([k]) => shown[k]);
  return (
    <MenuFrame title={t('osc.more_title')} class="more-menu">
      <Row label={loop_label(s.loopMode.value)} hint={actionKeys.first('loop')} onClick={() => playback.cycleLoop()} />
      {any.length ? <div class="menu-sep" /> : null}
      {any.map(([k, label, badge]) => (
        <Row key={k} label={label} hint={badge} onClick={() => open(k)} />
      ))}
    </MenuFrame>
  );
}

// − value + and Reset, for a delay or an offset in seconds.
function Stepper({ value, step, reset }: { value: number; step: (dir: 1 | -1) => void; reset: () => void }) {
  return (
    <div class="menu-stepper">
      <button aria-label={t('osc.earlier')} onClick={() => step(-1)}>−</button>
      <span class="delay-value">{t('osc.delay_value', { value: signed_seconds(value) })}</span>
      <button aria-label={t('osc.later')} onClick={() => step(1)}>+</button>
      <button disabled={Math.abs(value) < 0.005} onClick={reset}>
        {t('osc.delay_reset')}
      </button>
    </div>
  );
}

function RemoveButton({ cls, label, run }: { cls: string; label: string; run: () => void }) {
  return (
    <button
      class={cls}
      aria-label={label}
      data-tip={label}
      onClick={(e) => {
        e.stopPropagation();
        run();
      }}
    >
      ×
    </button>
  );
}

function DelayRows({ kind }: { kind: 'audio' | 'sub' }) {
  const s = PlayerStore;
  const value = kind === 'sub' ? s.subDelay.value : audioState.userDelay.value;
  const title = kind === 'audio' && AudioOutputStore.id.value ? t('osc.delay_file') : t('osc.delay');
  return (
    <div class="menu-delay">
      <div class="menu-subtitle">{title}</div>
      <Stepper value={value} step={(d) => step_delay(kind, d * 0.1)} reset={() => reset_delay(kind)} />
    </div>
  );
}

function DeviceRows() {
  const name = AudioOutputStore.name.value;
  if (!AudioOutputStore.id.value || !name) return null;
  const v = AudioOutputStore.offset.value;
  return (
    <div
      class="menu-delay device-offset"
      data-tip={t('osc.device_offset_tip')}
    >
      <div class="menu-subtitle">{t('osc.device_offset', { device: name })}</div>
      <Stepper value={v} step={(d) => step_device_offset(d * 0.05)} reset={() => set_device_offset(0)} />
    </div>
  );
}

const RATE_TEXT = (r: number) => new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 }).format(r);

function SpeedRows() {
  const speed = PlayerStore.subSpeed.value;
  const presets = SPEED_PRESETS.map(([from, to]) => ({ from, to, f: rate_factor(from, to) }));
  const known = speed === 1 || presets.some((p) => Math.abs(p.f - speed) <= 1e-4);
  return (
    <div class="menu-speed">
      <div class="menu-subtitle">{t('osc.sub_speed')}</div>
      <Row label={t('osc.sub_speed_off')} mark={speed === 1} onClick={() => set_sub_speed(1)} />
      {presets.map((p) => (
        <Row
          key={p.f}
          label={t('osc.sub_speed_pair', { from: RATE_TEXT(p.from), to: RATE_TEXT(p.to) })}
          mark={Math.abs(p.f - speed) <= 1e-4}
          tip={t('osc.sub_speed_tip', { from: RATE_TEXT(p.from), to: RATE_TEXT(p.to) })}
          onClick={() => set_sub_speed(p.f)}
        />
      ))}
      {known ? null : <Row label={t('osc.sub_speed_custom', { value: RATE_TEXT(speed) })} mark />}
    </div>
  );
}

export const trackPage = signal<'main' | 'second'>('main');

function SecondPage() {
  const subs = PlayerStore.subTracks.value;
  const second = subs.find((x) => x.secondary) ?? null;
  const place = SecondSubStore.place.value;
  const pick = (tr: Track | null) => {
    close();
    trackPage.value = 'main';
    void choose_second_sub(tr);
  };
  return (
    <MenuFrame title={t('osc.sub2')} class="track-menu second">
      <Row label={t('osc.subs')} cls="back" onClick={() => (trackPage.value = 'main')} />
      <Row label={t('osc.subs_off')} mark={!second} onClick={() => pick(null)} />
      {subs
        .filter((x) => !x.selected)
        .map((x) => (
          <Row key={x.id} label={x.label} mark={x.secondary} onClick={() => pick(x)} />
        ))}
      {place ? (
        <Row label={t('osc.sub2_moved')}>
          <button class="menu-inline" onClick={() => store_place(null)}>
            {t('osc.sub2_place_reset')}
          </button>
        </Row>
      ) : (
        <Row label={t('osc.sub2_where')} disabled />
      )}
      <Row label={t('osc.add_file')} onClick={() => void pick_second_sub()} />
      <Row label={t('subs.find')} onClick={() => find_subtitles('second')} />
      <div class="menu-delay">
        <div class="menu-subtitle">{t('osc.delay')}</div>
        <Stepper value={SecondSubStore.delay.value} step={(d) => step_second_delay(d * 0.1)} reset={() => set_second_delay(0)} />
      </div>
    </MenuFrame>
  );
}

export function TrackMenu({ kind }: { kind: 'audio' | 'sub' }) {
  const s = PlayerStore;
  if (kind === 'sub' && trackPage.value === 'second') return <SecondPage />;
  const tracks = kind === 'audio' ? s.audioTracks.value : s.subTracks.value;
  const mix = kind === 'audio' && mixState.on.value;
  const can = PlaybackFacade.can;
  const subsLocked = kind === 'sub' && !can.subChoice;
  const second = s.subTracks.value.find((x) => x.secondary) ?? null;
  return (
    <MenuFrame title={kind === 'audio' ? t('osc.audio') : t('osc.subs')} class={`track-menu ${kind}`}>
      <Back />
      {mix ? <div class="menu-count">{t('osc.audio_count', { n: mixState.playing.value, total: tracks.length })}</div> : null}
      {PlaybackFacade.remote && !can.trackChoice ? (
        <div class="menu-note">{t('cast.tracks_on_tv')}</div>
      ) : null}
      {subsLocked ? <div class="menu-note">{t('cast.sub_on_tv')}</div> : null}
      {tracks.map((tr) => (
        <Row
          key={tr.id}
          label={tr.label}
          mark={tr.selected}
          cls={mix ? 'check' : ''}
          disabled={subsLocked}
          onClick={() => {
            if (mix) return ops.toggleMixTrack(tr.id);
            close();
            void playback.chooseTrack(kind, tr);
          }}
        >
          {kind === 'sub' && tr.external ? (
            <RemoveButton cls="menu-inline remove-sub" label={t('osc.sub_remove')} run={() => ops.removeSubtitle(tr.id)} />
          ) : null}
        </Row>
      ))}
      {kind === 'sub' ? (
        <>
          <Row
            label={t('osc.subs_off')}
            mark={!tracks.some((x) => x.selected)}
            onClick={() => {
              close();
              void playback.chooseTrack('sub', null);
            }}
          />
          {tracks.length && can.secondSub ? (
            <Row label={t('osc.sub2')} hint={second ? second.label : t('osc.subs_off')} onClick={() => (trackPage.value = 'second')} />
          ) : null}
        </>
      ) : null}
      <Row label={t('osc.add_file')} onClick={() => ops.pickTrackFiles(kind)} />
      {kind === 'sub' ? <Row label={t('subs.find')} onClick={() => find_subtitles('main')} /> : null}
      {kind === 'audio' && tracks.length > 1 && mixState.possible.value ? (
        <Row label={t('osc.audio_multi')} mark={mixState.on.value} onClick={() => ops.setAudioMix(!mixState.on.value)} />
      ) : null}
      <DelayRows kind={kind} />
      {kind === 'audio' ? <DeviceRows /> : <SpeedRows />}
    </MenuFrame>
  );
}
