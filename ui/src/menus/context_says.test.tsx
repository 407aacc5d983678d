// The context menu's file entries say what happened, and refuse what the
// key actions refuse.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { UiStore } from '../page_state/ui_store';
import { flush, scripted_native, type Call } from '../page_state/test_native';
import { start_playback_parts } from '../page/playback_wire';
import { PlayerStore } from '../player/store';
import { toastState } from '../player/toast';
import { tools_start } from '../page/tools';
import { CastStore, RoomStore } from '../facade/remote';
import { ContextMenu } from './ContextMenu';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

let calls: Call[] = [];
const answers: Record<string, unknown> = {};
const root = document.createElement('div');
document.body.appendChild(root);

function entry(label: string): HTMLElement {
  const all = [...root.querySelectorAll<HTMLElement>('.ctx-item')];
  const e = all.find((x) => x.querySelector('.ctx-label')?.textContent === label);
  expect(e, `no entry “${label}”`).toBeTruthy();
  return e!;
}

async function click(sub: string | undefined, label: string): Promise<void> {
  act(() => void (UiStore.ctxAt.value = null));
  act(() => void (UiStore.ctxAt.value = { x: 40, y: 40, sub }));
  await flush();
  act(() => entry(label).click());
  for (let i = 0; i < 20; i++) {
    await flush(20);
    await new Promise((r) => setTimeout(r, 0));
  }
}

const toastText = () => [toastState.value.toast?.text, toastState.value.toast?.sub];

beforeAll(async () => {
  set_language('en');
  calls = scripted_native(
    new Proxy(answers, {
      has: (o, k) => k in o,
      get: (o, k: string) => o[k],
    }),
  );
  await start_playback_parts();
  tools_start();
  render(<ContextMenu />, root);
});

beforeEach(() => {
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
  PlayerStore.filename.value = 'Film.mkv';
  PlayerStore.filePath.value = '/films/Film.mkv';
  answers['mpv:playlist-remove'] = () => {
    PlayerStore.filePath.value = null as unknown as string;
    return null;
  };
  answers['trash_file'] = null;
});
afterEach(() => {
  RoomStore.on.value = false;
  CastStore.active.value = false;
});

describe('the context menu says what happened', () => {
  it.each([
    ['casting', () => (CastStore.active.value = true)],
    ['in a room', () => (RoomStore.on.value = true)],
  ])('"Move to trash" is refused while %s, as the key is', async (_what, set) => {
    set();
    await click('file', 'Move to trash');
    expect(calls.map((c) => c.cmd)).not.toContain('trash_file');
    expect(toastText()[0]).toBeTruthy();
  });

  it('"Move to trash" says the file went', async () => {
    await click('file', 'Move to trash');
    expect(calls.find((c) => c.cmd === 'trash_file')?.args).toEqual({ path: '/films/Film.mkv' });
    expect(toastText()).toEqual(['Moved to trash', 'Film.mkv']);
  });

  it('"Show in the file manager" says when no file manager answers', async () => {
    answers['plugin:opener|reveal_item_in_dir'] = new Error('no file manager answered');
    await click('file', 'Show in the file manager');
    expect(toastText()).toEqual(['Could not open the file manager', 'no file manager answered']);
  });

  it('"Watch together…" is marked while in a room', async () => {
    act(() => void (UiStore.ctxAt.value = { x: 40, y: 40 }));
    await flush();
    expect(entry('Watch together…').classList.contains('marked')).toBe(false);
    act(() => void (RoomStore.on.value = true));
    expect(entry('Watch together…').classList.contains('marked')).toBe(true);
  });
});
