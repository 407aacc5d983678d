import { beforeEach, describe, expect, it, vi } from 'vitest';

const opened: (string | undefined)[] = [];
vi.mock('../menus/dialogs', () => ({ open_link_dialog: (prefill?: string) => opened.push(prefill) }));

import { flush, scripted_native } from '../page_state/test_native';
import { DeepLinkStore } from '../together/deep_link';
import { deep_links_start } from './deep_links';

const deliver = (event: string, payload: unknown) =>
  (window as unknown as { __hv_event: (e: string, p: string) => void }).__hv_event(event, JSON.stringify(payload));

describe('links from outside', () => {
  beforeEach(() => {
    opened.length = 0;
    DeepLinkStore.code.value = '';
  });

  it('takes the launch magnet once and every later launch link', async () => {
    const calls = scripted_native({ take_launch_magnet: 'magnet:?xt=urn:btih:abc' });
    const stop = deep_links_start();
    await flush();
    expect(calls.filter((c) => c.cmd === 'take_launch_magnet')).toHaveLength(1);
    expect(opened).toEqual(['magnet:?xt=urn:btih:abc']);

    deliver('deep-link://new-url', ['MAGNET:?xt=urn:btih:def']);
    deliver('deep-link://new-url', ['halvane://join/abc-123']);
    deliver('deep-link://new-url', ['file:///etc/passwd', 42]);
    expect(opened).toEqual(['magnet:?xt=urn:btih:abc', 'MAGNET:?xt=urn:btih:def']);
    expect(DeepLinkStore.code.value).toBe('ABC123');
    stop();
    deliver('deep-link://new-url', ['magnet:?xt=urn:btih:late']);
    expect(opened).toHaveLength(2);
  });

  it('takes a join link the program was started with', async () => {
    scripted_native({ take_launch_magnet: null, 'plugin:deep-link|get_current': ['halvane://join/XYZ987'] });
    const stop = deep_links_start();
    await flush();
    expect(opened).toEqual([]);
    expect(DeepLinkStore.code.value).toBe('XYZ987');
    stop();
  });
});
