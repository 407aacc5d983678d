import { chrome, links, neighbourSheets } from './links';
import { close_menus_outside, close_one_menu, reset_ui_store, toggle_info, toggle_menu, UiStore } from './ui_store';
import { reset_player_store } from '../player/store';
import { apply_property } from '../player/properties';

const original = { ...links };
beforeEach(() => {
  reset_player_store();
  reset_ui_store();
});
afterEach(() => Object.assign(links, original));

describe('UiStore', () => {
  it.each([
    ['menu', () => (UiStore.menu.value = 'chapter'), true, false],
    ['settings', () => (UiStore.settings.value = true), true, true],
    ['report', () => (UiStore.report.value = true), true, true],
    ['catalog', () => (neighbourSheets.catalog.value = true), true, true],
    ['info panel', () => (UiStore.info.value = true), false, false],
    ['context menu', () => (UiStore.ctxAt.value = { x: 1, y: 2 }), false, false],
  ])('%s open: overlay %s, sheet %s', (_what, open, overlay, sheet) => {
    open();
    expect([chrome.overlayOpen.value, chrome.sheetOpen.value]).toEqual([overlay, sheet]);
    neighbourSheets.catalog.value = false;
  });

  it('the track menu is the open menu when it lists tracks', () => {
    UiStore.menu.value = 'sub';
    expect(UiStore.trackMenu.value).toBe('sub');
    UiStore.menu.value = 'queue';
    expect(UiStore.trackMenu.value).toBe(null);
  });

  it('opening a menu re-reads what it lists; a second toggle closes it', () => {
    const read: string[] = [];
    links.readChapters = () => void read.push('chapters');
    links.readQueue = () => void read.push('queue');
    links.readTracks = () => void read.push('tracks');
    toggle_menu('chapter');
    toggle_menu('queue');
    toggle_menu('audio');
    toggle_menu('sub');
    toggle_menu('sub');
    expect(read).toEqual(['chapters', 'queue', 'tracks', 'tracks']);
    expect(UiStore.menu.value).toBe(null);
  });

  it('media information opens only with a file', () => {
    toggle_info();
    expect(UiStore.info.value).toBe(false);
    apply_property('filename', 'a.mkv');
    toggle_info();
    expect(UiStore.info.value).toBe(true);
  });

  it('a press outside closes the context menu and a menu, but not through its toggle', () => {
    document.body.innerHTML =
      '<div data-ctx-menu><b id="in-ctx"></b></div><div data-menu><b id="in-menu"></b></div>' +
      '<button data-menu-toggle id="toggle"></button><p id="out"></p>';
    const el = (id: string) => document.getElementById(id);
    UiStore.menu.value = 'queue';
    UiStore.ctxAt.value = { x: 0, y: 0 };
    expect(close_menus_outside(el('in-ctx'))).toBe(true);
    expect([UiStore.ctxAt.value, UiStore.menu.value]).toEqual([{ x: 0, y: 0 }, null]);
    UiStore.menu.value = 'queue';
    expect(close_menus_outside(el('toggle'))).toBe(true);
    expect(UiStore.menu.value).toBe('queue');
    expect(close_menus_outside(el('in-menu'))).toBe(false);
    expect(close_menus_outside(el('out'))).toBe(true);
    expect(UiStore.menu.value).toBe(null);
  });

  it('closing one menu takes the context menu first', () => {
    UiStore.menu.value = 'queue';
    UiStore.ctxAt.value = { x: 0, y: 0 };
    expect(close_one_menu()).toBe(true);
    expect(UiStore.menu.value).toBe('queue');
    expect(close_one_menu()).toBe(true);
    expect(close_one_menu()).toBe(false);
  });
});
