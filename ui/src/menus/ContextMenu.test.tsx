// Every entry of the context menu does what it says: the mpv command or
// property it changes, or the native command it calls.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const dialogs: string[] = [];
vi.mock('./dialogs', () => ({
  open_settings: () => dialogs.push('settings'),
  open_about: () => dialogs.push('about'),
  open_link_dialog: () => dialogs.push('link'),
  open_subtitle_search: () => dialogs.push('subs'),
  wire_dialogs: () => {},
}));

import { set as set_language } from '../i18n/locale';
import { UiStore } from '../page_state/ui_store';
import { flush, mpv_calls, scripted_native, type Call } from '../page_state/test_native';
import { start_playback_parts } from '../page/playback_wire';
import { PlayerStore } from '../player/store';
import { tools_start } from '../page/tools';
import { set_shader_folder, shadersPresent } from '../upscale/upscale';
import { ContextMenu, defaultApps } from './ContextMenu';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

let calls: Call[] = [];
const root = document.createElement('div');
document.body.appendChild(root);

function open(sub?: string): void {
  act(() => {
    UiStore.ctxAt.value = null;
  });
  act(() => {
    UiStore.ctxAt.value = { x: 40, y: 40, sub };
  });
}

function entry(label: string): HTMLElement | null {
  const all = [...root.querySelectorAll<HTMLElement>('.ctx-item')];
  return all.find((e) => e.querySelector('.ctx-label')?.textContent === label) ?? null;
}

async function click(label: string): Promise<void> {
  const e = entry(label);
  expect(e, `no entry “${label}”`).not.toBeNull();
  expect(e!.classList.contains('disabled'), `“${label}” is disabled`).toBe(false);
  act(() => e!.click());
  await flush(20);
  await new Promise((r) => setTimeout(r, 0));
  await flush(20);
}

const mpv = () => mpv_calls(calls).map((c) => c.join(' '));
const native = () => calls.map((c) => c.cmd);

beforeAll(async () => {
  set_language('en');
  calls = scripted_native({
    screenshot_dir: '/home/u/Pictures/Halvane',
    screenshot_clip_path: '/run/user/1/app.halvane/halvane-clipboard.png',
    screenshot_to_clipboard: null,
    default_apps_available: true,
    paths_exist: [true, true, true],
    open_default_apps: null,
    'plugin:libmpv|get_property': (a: { name: string }) =>
      ({ 'video-params/w': 1920, 'video-params/h': 1080, 'video-params/par': 1 })[a.name] ?? null,
  });
  await start_playback_parts();
  tools_start();
  await set_shader_folder('/opt/halvane/shaders');
  const s = PlayerStore;
  s.filename.value = 'Film.mkv';
  s.filePath.value = '/films/Film.mkv';
  s.videoW.value = 640;
  s.videoH.value = 360;
  render(<ContextMenu />, root);
});

beforeEach(() => {
  calls.length = 0;
  dialogs.length = 0;
});

describe('the context menu', () => {
  it.each([
    ['file', 'Open files…', () => expect(native()).toContain('plugin:dialog|open')],
    ['file', 'Open a link…', () => expect(dialogs).toEqual(['link'])],
    ['file', 'Show in the file manager', () =>
      expect(calls.find((c) => c.cmd === 'plugin:opener|reveal_item_in_dir')?.args).toEqual({ path: '/films/Film.mkv' })],
    ['file', 'Media information', () => expect(UiStore.info.value).toBe(true)],
    ['frame', 'Save frame', () =>
      expect(mpv().find((c) => c.startsWith('screenshot-to-file'))).toMatch(/^screenshot-to-file \/home\/u\/Pictures\/Halvane\/Film_00-00-00\.000\.png video$/)],
    ['frame', 'Copy frame', () => {
      expect(mpv()).toContain('screenshot-to-file /run/user/1/app.halvane/halvane-clipboard.png video');
      expect(native()).toContain('screenshot_to_clipboard');
    }],
    ['playback', '1.5×', () => expect(mpv().some((c) => /speed 1\.5/.test(c))).toBe(true)],
    ['playback', 'Repeat: off', () => expect(mpv().some((c) => /loop-(playlist|file)/.test(c))).toBe(true)],
    ['playback', 'Mark the start of a segment', () => expect(mpv().some((c) => /ab-loop/.test(c))).toBe(true)],
    ['geometry', '90°', () => expect(mpv()).toContain('set video-rotate 90')],
    ['geometry', '4:3', () => expect(mpv()).toContain('set video-aspect-override 4:3')],
    ['geometry', '2.39', () => expect(mpv()).toContain('set video-crop 1920x804+0+138')],
    ['geometry', 'Fill the screen', () => expect(mpv()).toContain('set panscan 1')],
    ['picture', 'Anime', () => {
      expect(mpv()).toContain('change-list glsl-shaders clr ');
      expect(mpv()).toContain('change-list glsl-shaders append /opt/halvane/shaders/Anime4K_Upscale_CNN_x2_M.glsl');
    }],
    [undefined, 'Settings…', () => expect(dialogs).toEqual(['settings'])],
    [undefined, 'About Halvane', () => expect(dialogs).toEqual(['about'])],
    [undefined, 'Default apps…', () => expect(native()).toContain('open_default_apps')],
  ] as [string | undefined, string, () => void][])('%s › %s', async (sub, label, check) => {
    open(sub);
    await flush();
    await click(label);
    check();
  });

  it('a slider sets its mpv property and reset brings every value back', async () => {
    open('picture');
    await flush();
    const slider = root.querySelector<HTMLInputElement>('input[aria-label="Brightness"]')!;
    act(() => {
      slider.value = '12';
      slider.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await flush();
    expect(mpv()).toContain('set brightness 12');
    await click('Reset brightness and color');
    expect(mpv()).toContain('set brightness 0');
  });

  it('leaves out what this desktop has not got, and what needs subtitles', async () => {
    act(() => {
      defaultApps.value = false;
    });
    open();
    await flush();
    expect(entry('Default apps…')).toBeNull();
    open('frame');
    expect(entry('Save frame with subtitles')).toBeNull();
    // No shader files shipped: no upscaling modes to pick.
    const shipped = shadersPresent.value;
    act(() => {
      shadersPresent.value = new Set();
    });
    open('picture');
    expect(entry('Anime')).toBeNull();
    act(() => {
      shadersPresent.value = shipped;
    });
    // A link has no folder to show.
    act(() => {
      PlayerStore.filePath.value = 'https://example.org/v.mp4';
    });
    open('file');
    expect(entry('Show in the file manager')!.classList.contains('disabled')).toBe(true);
    act(() => {
      PlayerStore.filePath.value = '/films/Film.mkv';
    });
  });
});
