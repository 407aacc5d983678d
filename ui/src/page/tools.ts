// The picture tools while the page runs: the strong upscaler follows the video size.
import { effect } from '@preact/signals';
import { PlayerStore } from '../player/store';
import { recheck_strong, upscale_prepare_start } from '../upscale/upscale';

export function tools_start(): () => void {
  // A new video size can change what "Strong" uses.
  let last = '';
  const sized = effect(() => {
    const { w, h } = PlayerStore.decoded.value;
    const size = `${w}x${h}`;
    if (size !== last) {
      last = size;
      recheck_strong();
    }
  });
  const preparing = upscale_prepare_start();
  return () => {
    sized();
    preparing();
  };
}
