import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { flush, mpv_calls, scripted_native, type Call } from '../page_state/test_native';
import { PlayerStore } from '../player/store';
import { SecondSubStore } from '../player/stores';
import { chrome } from '../page_state/links';
import { lift_start, liftState } from './lift';
import { forget_place_message } from './second_sub';
import { SubDrag } from './SubDrag';
import { wire_test_ports } from '../page/test_ports';

// Stand-ins for the page around the module.
wire_test_ports();

const root = document.createElement('div');
document.body.appendChild(root);
let calls: Call[] = [];

const fire = (el: Element, type: string, x: number, y: number) =>
  act(() => void el.dispatchEvent(new MouseEvent(type, { clientX: x, clientY: y, button: 0, bubbles: true })));

beforeEach(() => {
  calls = scripted_native({ mpv_conf_set: null });
  window.innerWidth = 1000;
  window.innerHeight = 500;
  PlayerStore.filename.value = 'a.mkv';
  PlayerStore.filePath.value = '/v/a.mkv';
  SecondSubStore.drawer.value = true;
});

describe('dragging the subtitle lines', () => {
  it('the main line moves its sub-pos and keeps it in mpv.conf', async () => {
    PlayerStore.mainBox.value = '0.3 0.8 0.7 0.9 90 1';
    act(() => render(<SubDrag />, root));
    const h = root.querySelector('.sub-handle.main')!;
    fire(h, 'pointerdown', 500, 420);
    fire(h, 'pointermove', 500, 421); // under 3 px: not yet a drag
    fire(h, 'pointermove', 500, 395);
    fire(h, 'pointerup', 500, 395);
    await flush();
    expect(mpv_calls(calls)).toEqual([['set', 'sub-pos', '85']]);
    expect(calls.find((c) => c.cmd === 'mpv_conf_set')?.args).toEqual({ key: 'sub-pos', value: '85' });
    act(() => render(null, root));
  });

  it('the second line snaps to the centre and keeps its placement', async () => {
    PlayerStore.subTracks.value = [
      { id: 1, selected: true, secondary: false, label: 'a', lang: null, title: null, codec: null, forced: false, external: false, path: null, channels: null },
      { id: 2, selected: false, secondary: true, label: 'b', lang: null, title: null, codec: null, forced: false, external: false, path: null, channels: null },
    ] as never;
    PlayerStore.secondBox.value = '0.4 0.05 0.6 0.1';
    act(() => render(<SubDrag />, root));
    const h = root.querySelector('.sub-handle.second')!;
    fire(h, 'pointerdown', 500, 40);
    fire(h, 'pointermove', 505, 60);
    expect(root.querySelector('.sub-guide')).not.toBeNull();
    fire(h, 'pointerup', 505, 60);
    await flush();
    expect(SecondSubStore.place.value?.x).toBe(0.5);
    expect(SecondSubStore.place.value?.edge).toBe('top');
    expect(liftState.dragging.value).toBeNull();
    expect(JSON.parse(localStorage.getItem('halvane.sub2Place')!).x).toBe(0.5);
    act(() => render(null, root));
  });

  it('the second line is hidden at the script while the layer is away, and shown again when it returns', async () => {
    PlayerStore.subTracks.value = [
      { id: 2, selected: false, secondary: true, label: 'b', lang: null, title: null, codec: null, forced: false, external: false, path: null, channels: null },
    ] as never;
    SecondSubStore.place.value = null;
    localStorage.removeItem('halvane.sub2Place');
    forget_place_message();
    chrome.idle.value = true;
    const stop = lift_start();
    const places = () => mpv_calls(calls).filter((c) => c[0] === 'script-message-to' && c[2] === 'place');
    act(() => render(<SubDrag />, root));
    await flush();
    expect(places()).toEqual([['script-message-to', 'sublines', 'place', '1', '0.5000', '0.0472', 'top']]);
    act(() => render(null, root));
    await flush();
    chrome.idle.value = false; // a change while away tells the script nothing
    await flush();
    expect(places().slice(1)).toEqual([['script-message-to', 'sublines', 'place', '0', '0.5000', '0.0000', 'top']]);
    chrome.idle.value = true;
    act(() => render(<SubDrag />, root));
    await flush();
    expect(places().slice(2)).toEqual([['script-message-to', 'sublines', 'place', '1', '0.5000', '0.0472', 'top']]);
    act(() => render(null, root));
    stop();
  });
});
