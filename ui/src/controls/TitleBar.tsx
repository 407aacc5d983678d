// The title bar: home, the title with its slide, and the window buttons.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { PlayerStore } from '../player/store';
import { chrome } from '../page_state/links';
import { playback } from '../ops/playback';
import { close_to_start, PageState } from '../page_state/routing';
import { ops, windowState } from '../ops/ops';
import { with_key } from '../input/keys';
import { useGone } from './gone';
import { UpdateButton } from '../update/UpdateButton';
import { pickTitlebarEntry } from '../announce/store';
import { AnnouncementTitlebarButton } from '../announce/views';
import { t } from '../i18n/locale';
import { RoomChip } from '../together/RoomChip';

export interface TitleBarPorts {
  // The window-dragging press of the window modes.
  press(e: MouseEvent): void;
}

export const titleBarHooks = {} as TitleBarPorts;

export function wire_title_bar(ports: TitleBarPorts): void {
  Object.assign(titleBarHooks, ports);
}

// Room the title keeps before the announcement button folds to its mark.
const TITLE_ROOM = 160;

// The announcement button folds when its full width no longer fits beside
// the brand, the other buttons and some room for the title.
export function announcement_folds(bar: number, brand: number, buttons: number, drawn: number, full: number): boolean {
  return bar - brand - (buttons - drawn) - TITLE_ROOM < full;
}

export function TitleBar() {
  const el = useRef<HTMLDivElement>(null);
  const brand = useRef<HTMLDivElement>(null);
  const buttons = useRef<HTMLDivElement>(null);
  const widths = useRef({ full: 0, drawn: 0 });
  const [folded, setFolded] = useState(false);
  const [, setWidth] = useState(0);
  const announcement = pickTitlebarEntry();
  const refold = () => {
    const w = widths.current;
    const next = announcement !== null && w.full > 0 && announcement_folds(el.current?.clientWidth ?? 0, brand.current?.offsetWidth ?? 0, buttons.current?.offsetWidth ?? 0, w.drawn, w.full);
    if (next !== folded) setFolded(next);
  };
  useLayoutEffect(() => {
    chrome.topBarPx.value = el.current?.offsetHeight ?? 0;
    refold();
  });
  useEffect(() => {
    const resized = () => setWidth(window.innerWidth);
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, []);
  const fs = windowState.fullscreen.value;
  const gone = useGone(chrome.idle.value);
  const slide = PageState.titleSlide.value;
  return (
    <div
      class={`title-bar${chrome.idle.value ? ' idle' : ''}${gone ? ' gone' : ''}`}
      ref={el}
      onMouseEnter={() => (chrome.barHover.value = true)}
      onMouseLeave={() => (chrome.barHover.value = false)}
      onMouseDown={(e) => {
        if (e.target === e.currentTarget || (e.target as Element).classList.contains('title-text')) titleBarHooks.press(e);
      }}
      onClick={(e) => e.stopPropagation()}
      onDblClick={(e) => e.stopPropagation()}
    >
      <div class="bar-brand" ref={brand}>
        {PlayerStore.hasFile.value ? (
          <button
            class="bar-btn home"
            data-tip={with_key(t('osc.home'), 'back_to_start')}
            aria-label={t('osc.home')}
            onClick={() => void close_to_start()}
          />
        ) : (
          <span class="logo">Halvane</span>
        )}
      </div>
      <div class={`title-text${slide ? ` slide-${slide}` : ''}`}>{PageState.barTitleText.value}</div>
      <div class="bar-buttons" ref={buttons}>
        {announcement ? (
          <AnnouncementTitlebarButton
            entry={announcement}
            folded={folded}
            onWidths={(full, drawn) => {
              widths.current = { full, drawn };
            }}
          />
        ) : null}
        <RoomChip />
        <UpdateButton />
        {windowState.mini.value ? (
          // In the mini player the one ⤢ leaves it, in the row of the others.
          <button
            class="bar-btn mini-exit"
            data-tip={with_key(t('osc.mini_exit'), 'mini')}
            aria-label={t('osc.mini_exit')}
            onClick={(e) => {
              e.stopPropagation();
              ops.toggleMini();
            }}
          />
        ) : (
          <button
            class="bar-btn fullscreen"
            data-tip={fs ? t('bar.fullscreen_exit_esc') : with_key(t('bar.fullscreen'), 'fullscreen')}
            aria-label={fs ? t('bar.fullscreen_exit') : t('bar.fullscreen')}
            onClick={() => playback.toggleFullscreen()}
          />
        )}
        <button class="bar-btn minimize" data-tip={t('bar.minimize')} aria-label={t('bar.minimize')} onClick={() => playback.minimize()} />
        <button class="bar-btn close" data-tip={t('bar.close')} aria-label={t('bar.close')} onClick={() => playback.close()} />
      </div>
    </div>
  );
}
