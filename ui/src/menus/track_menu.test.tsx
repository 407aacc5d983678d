import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { UiStore } from '../page_state/ui_store';
import { PlayerStore } from '../player/store';
import { dialogs } from './dialogs';
import { TrackMenu, trackPage } from './menus';

const root = document.createElement('div');
document.body.appendChild(root);
const sub = (id: number, secondary = false) =>
  ({ id, selected: id === 1, secondary, label: `s${id}`, lang: null, title: null, codec: null, forced: false, external: false, path: null, channels: null }) as never;

afterEach(() => act(() => render(null, root)));

describe('"Find subtitles" in the subtitle menu', () => {
  it.each(['main', 'second'] as const)('closes the menu before the panel opens (%s line)', (page) => {
    set_language('en');
    PlayerStore.filename.value = 'a.mkv';
    PlayerStore.subTracks.value = [sub(1), sub(2)];
    const opened: string[] = [];
    const before = dialogs.subtitleSearch;
    dialogs.subtitleSearch = (slot) => opened.push(`${slot}:${UiStore.menu.value}`);
    UiStore.menu.value = 'sub';
    trackPage.value = page;
    act(() => render(<TrackMenu kind="sub" />, root));
    const row = [...root.querySelectorAll<HTMLElement>('.menu-row')].find((r) => r.textContent === 'Find subtitles…');
    act(() => row!.click());
    dialogs.subtitleSearch = before;
    trackPage.value = 'main';
    expect(opened).toEqual([`${page}:null`]);
  });
});
