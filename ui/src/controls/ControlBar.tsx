// The on-screen controls: the open menu above, the seek bar's place and the
// control bar with its buttons, badges and folding.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { PlayerStore } from '../player/store';
import { SettingsStore } from '../player/stores';
import { PlaybackFacade } from '../facade/facade';
import { toggle_normalise } from '../playback/controls';
import { SeekBar } from './SeekBar';
import { chrome } from '../page_state/links';
import { playback, queue } from '../ops/playback';
import { toggle_menu, UiStore, type MenuName } from '../page_state/ui_store';
import { ChapterMenu, fromMore, loop_label, MoreMenu, QueueMenu, TrackMenu, type HiddenMenus } from '../menus/menus';
import { mixState, windowState } from '../ops/ops';
import { liftState } from '../audio/lift';
import { audio_badge, sub_badge } from '../tracks/badges';
import { should_fold } from './fold';
import { actionKeys, with_key } from '../input/keys';
import { useGone } from './gone';
// The cast menu's own modules only: the cast layers (and their dialog styles)
// come with the page, after the settings sheets.
import { CastMenu } from '../cast/CastMenu';
import { CastStore } from '../cast/store';
import { cast_button_shown } from '../cast/button';
import { t } from '../i18n/locale';

export const BUTTON_PX = 36;
export const GAP_PX = 4;

// Whether each menu button has something to open.
export function shown_menus(): HiddenMenus {
  const s = PlayerStore;
  return {
    queue: queue.entries.value.length > 1,
    chapter: s.hasChapters.value,
    audio: s.audioTracks.value.length > 1,
    sub: s.hasFile.value,
    cast: cast_button_shown(),
  };
}

function Btn({
  cls,
  tip,
  label,
  disabled,
  marked,
  onClick,
  children,
  menu,
}: {
  cls: string;
  tip: string;
  label?: string;
  disabled?: boolean;
  marked?: boolean;
  onClick: () => void;
  children?: preact.ComponentChildren;
  menu?: MenuName;
}) {
  return (
    <button
      class={`osc-btn ${cls}${marked ? ' marked' : ''}`}
      data-tip={tip}
      aria-label={label ?? tip}
      disabled={disabled}
      data-menu-toggle={menu}
      onClick={(e) => {
        e.stopPropagation();
        onClick();
      }}
    >
      {children}
    </button>
  );
}

function track_tip(label: string, list: { selected: boolean; label: string }[]): string {
  const i = list.findIndex((t) => t.selected);
  if (i < 0) return label;
  return t('osc.track_tip', { label, track: list[i]!.label, n: i + 1, total: list.length });
}

function OpenMenu() {
  const m = UiStore.menu.value;
  if (m === 'chapter') return <ChapterMenu />;
  if (m === 'queue') return <QueueMenu />;
  if (m === 'audio' || m === 'sub') return <TrackMenu kind={m} />;
  if (m === 'more') return <MoreMenu shown={shown_menus()} />;
  if (m === 'cast') return <CastMenu />;
  return null;
}

export function Controls() {
  const s = PlayerStore;
  const bar = useRef<HTMLDivElement>(null);
  const centre = useRef<HTMLDivElement>(null);
  const shown = shown_menus();
  const count = (Object.keys(shown) as (keyof HiddenMenus)[]).filter((k) => shown[k]).length;
  useLayoutEffect(() => () => void (liftState.barPx.value = 0), []);
  useLayoutEffect(() => {
    const measure = () => {
      liftState.barPx.value = (bar.current?.closest('.osc') as HTMLElement | null)?.offsetHeight ?? 0;
      const W = bar.current?.clientWidth ?? 0;
      const C = centre.current?.offsetWidth ?? 0;
      const fold = !windowState.mini.value && W > 0 && should_fold(W, C, count, BUTTON_PX + GAP_PX, GAP_PX);
      if (fold !== UiStore.folded.value) {
        UiStore.folded.value = fold;
        if (!fold && UiStore.menu.value === 'more') UiStore.menu.value = null;
      }
    };
    measure();
    const osc = bar.current?.closest('.osc') as HTMLElement | null;
    liftState.barPx.value = osc?.offsetHeight ?? 0;
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    if (bar.current) ro?.observe(bar.current);
    return () => ro?.disconnect();
  }, [count]);
  const folded = UiStore.folded.value;
  const can = PlaybackFacade.can;
  const gone = useGone(chrome.idle.value);
  const menu = UiStore.menu.value;
  const muted = PlaybackFacade.muted;
  const volume = muted ? 0 : Math.min(100, Math.round(PlaybackFacade.volume));
  const pos = s.playlistPos.value;
  const last = Math.max(queue.entries.value.length, s.playlistCount.value) - 1;
  const loop = s.loopMode.value;
  const subs = sub_badge(s.subTracks.value);
  const audio = audio_badge(s.audioTracks.value, mixState.on.value ? mixState.playing.value : 0);
  const toggle = (m: MenuName) => {
    fromMore.value = false;
    toggle_menu(m);
  };
  const chapterKeys = [actionKeys.first('chapter_prev'), actionKeys.first('chapter_next')].filter(Boolean).join(' / ');
  return (
    <div
      class={`osc${chrome.idle.value ? ' idle' : ''}${gone ? ' gone' : ''}${windowState.mini.value ? ' compact' : ''}`}
      onMouseEnter={() => (chrome.oscHover.value = true)}
      onMouseLeave={() => (chrome.oscHover.value = false)}
      onClick={(e) => e.stopPropagation()}
      onDblClick={(e) => e.stopPropagation()}
    >
      <div class="osc-menu-slot">
        <OpenMenu />
      </div>
      <div class="seekbar-slot">{s.hasFile.value ? <SeekBar mini={windowState.mini.value} still={gone} /> : null}</div>
      <div class="control-bar" ref={bar}>
        <div class="osc-left">
          <Btn
            cls={`sound${muted ? ' muted' : ''}`}
            tip={with_key(t('osc.sound'), 'mute')}
            label={t('osc.sound')}
            disabled={!can.volume}
            onClick={() => playback.toggleMute()}
          />
          <input
            class="volume"
            type="range"
            min={0}
            max={100}
            step={1}
            value={volume}
            disabled={!can.volume}
            data-tip={t('osd.volume', { value: volume })}
            aria-label={t('osc.volume')}
            onInput={(e) => playback.setVolume(Number((e.target as HTMLInputElement).value))}
            onChange={(e) => (e.target as HTMLInputElement).blur()}
          />
          {s.hasFile.value && can.speed ? (
            <Btn
              cls="speed"
              marked={s.speed.value !== 1}
              tip={t('osc.speed_ctl')}
              onClick={() => playback.setSpeed(1)}
            >
              {`${s.speed.value}×`}
            </Btn>
          ) : null}
          {s.normalize.value && !SettingsStore.bitstream.value && can.leveling ? (
            <Btn
              cls="leveling"
              tip={with_key(t('osc.leveling'), 'normalize')}
              onClick={() => void toggle_normalise()}
            />
          ) : null}
        </div>
        <div class="osc-centre" ref={centre}>
          <Btn cls="prev" tip={with_key(t('osc.prev'), 'playlist_prev')} disabled={pos <= 0} onClick={() => playback.stepQueue(-1)} />
          <Btn
            cls={`play${PlaybackFacade.paused ? ' paused' : ''}`}
            tip={with_key(t('osc.play'), 'pause')}
            disabled={!s.hasFile.value}
            onClick={() => void playback.togglePause()}
          />
          <Btn cls="next" tip={with_key(t('osc.next'), 'playlist_next')} disabled={pos >= last} onClick={() => playback.stepQueue(1)} />
        </div>
        <div class="osc-right">
          {folded ? (
            <Btn cls="more" tip={t('osc.more')} marked={menu !== null} menu="more" onClick={() => toggle('more')} />
          ) : (
            <>
              <Btn
                cls={`repeat repeat-${loop}`}
                marked={loop !== 'off'}
                tip={with_key(loop_label(loop), 'loop')}
                onClick={() => playback.cycleLoop()}
              >
                {loop === 'one' ? <small>1</small> : null}
              </Btn>
              {shown.queue ? <Btn cls="queue" tip={t('osc.queue')} marked={menu === 'queue'} menu="queue" onClick={() => toggle('queue')} /> : null}
              {shown.chapter ? (
                <Btn
                  cls="chapters"
                  tip={chapterKeys ? t('osc.with_key', { label: t('osc.chapters'), key: chapterKeys }) : t('osc.chapters')}
                  marked={menu === 'chapter'}
                  menu="chapter"
                  onClick={() => toggle('chapter')}
                />
              ) : null}
              {shown.audio ? (
                <Btn
                  cls="audio"
                  tip={
                    mixState.on.value
                      ? t('osc.audio_mix_tip', { n: mixState.playing.value, total: s.audioTracks.value.length })
                      : track_tip(t('osc.audio'), s.audioTracks.value)
                  }
                  label={t('osc.audio')}
                  marked={menu === 'audio'}
                  menu="audio"
                  onClick={() => toggle('audio')}
                >
                  {audio ? <span class="badge">{audio}</span> : null}
                </Btn>
              ) : null}
              {shown.sub ? (
                <Btn
                  cls="subs"
                  tip={
                    s.subTracks.value.length && !s.subTracks.value.some((t) => t.selected)
                      ? t('osc.subs_off_tip', { total: s.subTracks.value.length })
                      : track_tip(t('osc.subs'), s.subTracks.value)
                  }
                  label={t('osc.subs')}
                  marked={menu === 'sub'}
                  menu="sub"
                  onClick={() => toggle('sub')}
                >
                  {subs ? <span class={`badge${subs.muted ? ' muted' : ''}`}>{subs.text}</span> : null}
                </Btn>
              ) : null}
              {shown.cast ? (
                <Btn
                  cls={`cast${CastStore.active.value ? ' cast-on' : ''}${menu === 'cast' ? ' active' : ''}`}
                  tip={t('cast.tip')}
                  marked={menu === 'cast'}
                  menu="cast"
                  onClick={() => toggle('cast')}
                />
              ) : null}
            </>
          )}
          <Btn
            cls={`fullscreen${windowState.fullscreen.value ? ' on' : ''}`}
            tip={with_key(windowState.fullscreen.value ? t('bar.fullscreen_exit') : t('bar.fullscreen'), 'fullscreen')}
            onClick={() => playback.toggleFullscreen()}
          />
        </div>
      </div>
    </div>
  );
}
