// Which menu, overlay or sheet of the player page is open.
import { computed, effect, signal } from '@preact/signals';
import { PlayerStore } from '../player/store';
import { chrome, links, neighbourSheets } from './links';

export type MenuName = 'audio' | 'sub' | 'chapter' | 'queue' | 'cast' | 'more';
export interface CtxAt {
  x: number;
  y: number;
  sub?: string;
}

function createUiStore() {
  const s = {
    menu: signal<MenuName | null>(null),
    ctxAt: signal<CtxAt | null>(null),
    settings: signal(false),
    settingsTab: signal<string | null>(null),
    settingsOnKeys: signal(false),
    info: signal(false),
    room: signal(false),
    licenses: signal(false),
    report: signal(false),
    announcing: signal(false),
    folded: signal(false),
  };
  const sheet = computed(
    () =>
      s.settings.value ||
      s.licenses.value ||
      s.report.value ||
      s.room.value ||
      s.announcing.value ||
      neighbourSheets.catalog.value ||
      neighbourSheets.vpnQuestion.value,
  );
  return {
    ...s,
    trackMenu: computed(() => (s.menu.value === 'audio' || s.menu.value === 'sub' ? s.menu.value : null)),
    sheet,
    any: computed(() => s.menu.value !== null || sheet.value),
  };
}

export type UiStoreT = ReturnType<typeof createUiStore>;
export let UiStore: UiStoreT = createUiStore();
let stopMirror: (() => void) | null = null;

// The chrome follows what is open.
function mirror(): void {
  stopMirror?.();
  const u = UiStore;
  stopMirror = effect(() => {
    chrome.overlayOpen.value = u.any.value;
    chrome.sheetOpen.value = u.sheet.value;
  });
}
mirror();

export function reset_ui_store(): void {
  UiStore = createUiStore();
  mirror();
}

export function open_settings_at(tab: string | null = null): void {
  UiStore.settingsTab.value = tab;
  UiStore.settings.value = true;
}

export function close_settings(): void {
  UiStore.settings.value = false;
  UiStore.settingsOnKeys.value = false;
}

// Opening a menu re-reads what it lists.
export function toggle_menu(name: MenuName): void {
  const u = UiStore;
  if (u.menu.value === name) {
    u.menu.value = null;
    return;
  }
  u.menu.value = name;
  if (name === 'chapter') void links.readChapters();
  else if (name === 'queue') void links.readQueue();
  else if (name === 'audio' || name === 'sub') void links.readTracks();
}

export function toggle_info(): void {
  if (!PlayerStore.hasFile.value && !UiStore.info.value) return;
  UiStore.info.value = !UiStore.info.value;
}

// Closes what a press outside has left: the context menu when outside it, the
// menu when outside it and outside its toggle button.
export function close_menus_outside(target: Element | null): boolean {
  let closed = false;
  const u = UiStore;
  if (u.ctxAt.value && !target?.closest('[data-ctx-menu]')) {
    u.ctxAt.value = null;
    closed = true;
  }
  const m = u.menu.value;
  if (m && !target?.closest('[data-menu]') && !target?.closest(`[data-menu-toggle]`)) {
    u.menu.value = null;
    closed = true;
  }
  return closed;
}

export function close_menus(): void {
  UiStore.ctxAt.value = null;
  UiStore.menu.value = null;
}

export function close_one_menu(): boolean {
  if (UiStore.ctxAt.value) {
    UiStore.ctxAt.value = null;
    return true;
  }
  if (UiStore.menu.value) {
    UiStore.menu.value = null;
    return true;
  }
  return false;
}
