// The title bar: home, the title with its slide, and the window buttons.
import { useLayoutEffect, useRef } from 'preact/hooks';
import { PlayerStore } from '../player/store';
import { chrome } from '../page_state/links';
import { playback } from '../page_state/playback';
import { close_to_start, PageState } from '../page_state/routing';
import { ops, windowState } from '../menus/ops';
import { with_key } from './keys';
import { useGone } from './gone';
import { UpdateButton } from '../update/UpdateButton';
import { RoomChip } from '../together/RoomChip';

export const titleBarHooks = {
  // The window-dragging press of the window-modes module.
  press: (_e: MouseEvent): void => {},
};

export function TitleBar() {
  const el = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    chrome.topBarPx.value = el.current?.offsetHeight ?? 0;
  });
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
      <div class="bar-brand">
        {PlayerStore.hasFile.value ? (
          <button
            class="bar-btn home"
            data-tip={with_key('Back to the start screen', 'back_to_start')}
            aria-label="Back to the start screen"
            onClick={() => void close_to_start()}
          />
        ) : (
          <span class="logo">Halvane</span>
        )}
      </div>
      <div class={`title-text${slide ? ` slide-${slide}` : ''}`}>{PageState.barTitleText.value}</div>
      <div class="bar-buttons">
        <RoomChip />
        <UpdateButton />
        {windowState.mini.value ? (
          // In the mini player the one ⤢ leaves it, in the row of the others.
          <button
            class="bar-btn mini-exit"
            data-tip={with_key('Leave the mini player', 'mini')}
            aria-label="Leave the mini player"
            onClick={(e) => {
              e.stopPropagation();
              ops.toggleMini();
            }}
          />
        ) : (
          <button
            class="bar-btn fullscreen"
            data-tip={fs ? 'Exit fullscreen (Esc)' : with_key('Fullscreen', 'fullscreen')}
            aria-label={fs ? 'Exit fullscreen' : 'Fullscreen'}
            onClick={() => playback.toggleFullscreen()}
          />
        )}
        <button class="bar-btn minimize" data-tip="Minimize" aria-label="Minimize" onClick={() => playback.minimize()} />
        <button class="bar-btn close" data-tip="Close" aria-label="Close" onClick={() => playback.close()} />
      </div>
    </div>
  );
}
