import { vi } from 'vitest';

vi.mock('../native', () => ({
  invoke: vi.fn(async () => null),
  listen: vi.fn(() => () => {}),
}));

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { PlayerStore, reset_player_store } from '../player/store';
import { reset_seekbar_store, SeekBarStore } from '../seekbar/store';
import { SeekBar } from './SeekBar';

it('a bar gone from sight draws no positions while playback moves, and the current one when shown again', () => {
  reset_player_store();
  reset_seekbar_store();
  PlayerStore.duration.value = 100;
  const root = document.createElement('div');
  const fill = () => (root.querySelector('.seek-fill') as HTMLElement).style.width;
  const left = () => root.querySelector('.seek-time-left')!.textContent;
  act(() => render(<SeekBar />, root));
  act(() => void (SeekBarStore.value.value = 10));
  expect(fill()).toBe('10%');

  act(() => render(<SeekBar still />, root));
  const writes: MutationRecord[] = [];
  const watch = new MutationObserver((m) => writes.push(...m));
  watch.observe(root, { subtree: true, attributes: true, characterData: true, childList: true });
  for (const t of [11, 12, 13, 40]) {
    act(() => {
      SeekBarStore.value.value = t;
      PlayerStore.timePos.value = t;
    });
  }
  expect(writes.splice(0)).toEqual([]);
  expect(fill()).toBe('10%');

  act(() => render(<SeekBar />, root));
  watch.disconnect();
  expect(fill()).toBe('40%');
  expect(left()).toBe('0:40');
});
