import './controls.css';
// Everything this area draws over the picture: the title bar, the controls
// with their menus, the end card, the skip button and the context menu.
import { useEffect } from 'preact/hooks';
import { PlayerStore } from '../player/store';
import { PageState } from '../page_state/routing';
import { close_menus_outside, UiStore } from '../page_state/ui_store';
import { ContextMenu } from '../menus/ContextMenu';
import { native_menu_start } from '../menus/native_menu';
import { EndCard, SkipButton } from '../endcard/EndCard';
import { Controls } from './ControlBar';
import { TitleBar } from './TitleBar';
import { AudioViewStore } from '../audio_view/audio_view';

export const PICTURE_MENU_AT = { x: 24, y: 64 };

export function toggle_picture_menu(): void {
  UiStore.ctxAt.value = UiStore.ctxAt.value ? null : { ...PICTURE_MENU_AT, sub: 'picture' };
}

export function open_context_menu(x: number, y: number): void {
  UiStore.menu.value = null;
  UiStore.ctxAt.value = { x, y };
}

export function Chrome() {
  useEffect(() => {
    const down = (e: PointerEvent) => void close_menus_outside(e.target as Element | null);
    const ctx = (e: MouseEvent) => {
      e.preventDefault();
      if ((e.target as Element | null)?.closest('[data-ctx-menu]')) return;
      open_context_menu(e.clientX, e.clientY);
    };
    const stopMenu = native_menu_start();
    document.addEventListener('pointerdown', down, true);
    document.addEventListener('contextmenu', ctx);
    return () => {
      stopMenu();
      document.removeEventListener('pointerdown', down, true);
      document.removeEventListener('contextmenu', ctx);
    };
  }, []);
  const start = PageState.showEmpty.value && !PlayerStore.hasFile.value;
  return (
    <>
      <TitleBar />
      {start || AudioViewStore.on.value ? null : <EndCard />}
      {start ? null : <SkipButton />}
      {start ? null : <Controls />}
      <ContextMenu />
    </>
  );
}
