// What a join link or a launch magnet left for the page to act on.
import { signal } from '@preact/signals';

export const DeepLinkStore = {
  code: signal(''),
  magnet: signal(''),
};
