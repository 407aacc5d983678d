// The all-files sliders change the player's all-files values: through the
// player while the open file follows them, only in storage otherwise.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { flush, mpv_calls, scripted_native, type Call } from '../page_state/test_native';
import { PictureAdjustStore, type AdjustScope } from '../adjust/adjust';
import { PlayerStore } from '../player/store';
import { PictureAdjust, all_adjust } from './picture_adjust';
import type { PanelContext } from './registry';

const root = document.createElement('div');
document.body.appendChild(root);
const ctx = { peek: () => undefined, peeking: null } as unknown as PanelContext;
const stored = () => JSON.parse(localStorage.getItem('halvane.picture') ?? 'null') as Record<string, number> | null;
const slider = (name: string) => root.querySelector<HTMLInputElement>(`[data-row="adj.${name}"] input`)!;
const reset = () => root.querySelector<HTMLButtonElement>('[data-row="adj.reset"] button')!;
const hint = () => root.querySelector('.adjust-hint')?.textContent;

function drag(name: string, value: number): void {
  act(() => {
    const s = slider(name);
    s.value = String(value);
    s.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

let calls: Call[] = [];

beforeEach(() => {
  localStorage.clear();
  set_language('en');
  calls = scripted_native({});
  PictureAdjustStore.values.value = { brightness: 0, contrast: 0, saturation: 0, gamma: 0, hue: 0 };
});

describe('all-files picture sliders', () => {
  it.each<[string, string | null, AdjustScope, boolean, string]>([
    ['no file open', null, 'all', false, 'Double click a slider to reset it'],
    ['a file that follows all files', '/v/a.mkv', 'all', true, 'Double click a slider to reset it'],
    ['a file with its own values', '/v/a.mkv', 'file', false, 'This file has its own picture settings; these apply to the others'],
    ['a folder with its own values', '/v/a.mkv', 'folder', false, 'This folder has its own picture settings; these apply to the others'],
  ])('%s', async (_, path, scope, live, want_hint) => {
    PlayerStore.filePath.value = path;
    PictureAdjustStore.scope.value = scope;
    act(() => render(<PictureAdjust ctx={ctx} />, root));
    expect(hint()).toBe(want_hint);
    expect(reset().disabled).toBe(true);

    drag('brightness', 12);
    drag('hue', -30);
    await flush();
    expect(stored()).toEqual({ brightness: 12, contrast: 0, saturation: 0, gamma: 0, hue: -30 });
    expect(slider('brightness').value).toBe('12');
    expect(root.querySelector('[data-row="adj.hue"] .slider-value')?.textContent).toBe('-30');
    expect(mpv_calls(calls)).toEqual(live ? [['set', 'brightness', '12'], ['set', 'hue', '-30']] : []);
    // A file with its own values keeps them.
    expect(PictureAdjustStore.values.value.brightness).toBe(live ? 12 : 0);

    act(() => {
      slider('hue').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    });
    expect(all_adjust().hue).toBe(0);
    expect(reset().disabled).toBe(false);
    act(() => reset().click());
    await flush(20);
    expect(all_adjust()).toEqual({ brightness: 0, contrast: 0, saturation: 0, gamma: 0, hue: 0 });
    expect(reset().disabled).toBe(true);
    act(() => render(null, root));
  });
});
