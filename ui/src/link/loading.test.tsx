// The loading box while a link or a torrent file opens: its title, its
// second line and a clock that counts from the start of the opening.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { LoadingBox, LoadingStore, loading_view, loading_wire } from '../loading/LoadingBox';
import { LinkDialogStore } from '../torrent/dialog_state';
import { beforeLoad, fileLoaded, playTorrentFile } from './flows';
import type { TorrentAdded, TorrentFileInfo } from '../torrent/store';

vi.mock('../open/open', () => ({
  open_paths: async (paths: string[]) => {
    const { beforeLoad: note } = await import('./flows');
    note(paths[0]!);
  },
}));
vi.mock('../queue/queue', () => ({ queue_torrent_files: async () => undefined }));

const URL = `http://127.0.0.1:5555/t/${'ab'.repeat(20)}/1/x.mkv`;
let stop = () => {};

beforeEach(() => {
  set_language('en');
  vi.useFakeTimers({ now: 100_000, toFake: ['Date', 'setInterval', 'clearInterval'] });
  stop = loading_wire();
});
afterEach(() => {
  fileLoaded();
  stop();
  vi.useRealTimers();
});

describe('the loading box while something opens', () => {
  it('names a torrent file under "Connecting to peers…", then the swarm advice, and its clock runs', async () => {
    const info = { info_hash: 'ab'.repeat(20), name: 'Show S01', files: [] } as unknown as TorrentAdded;
    const file = { index: 1, path: 'Show S01/Episode 2.mkv', url: URL } as unknown as TorrentFileInfo;
    await playTorrentFile(info, file);
    expect(loading_view(Date.now())).toMatchObject({ title: 'Connecting to peers…', sub: 'Episode 2.mkv', since: 100_000 });
    LoadingStore.advice.value = 'torrent.no_peers_hint';
    expect(loading_view(Date.now())!.sub).not.toBe('Episode 2.mkv');
    LoadingStore.advice.value = null;

    const host = document.createElement('div');
    act(() => render(<LoadingBox />, host));
    expect(host.querySelector('.loading-clock')!.textContent).toBe('0:00');
    act(() => void vi.advanceTimersByTime(65_000));
    expect(host.querySelector('.loading-clock')!.textContent).toBe('1:05');
    render(null, host);
  });

  it('a link says "Opening…" with no second line; busy set by the catalog starts the clock itself', () => {
    beforeLoad('https://example.org/watch?v=1');
    expect(loading_view(Date.now() + 3000)).toMatchObject({ title: 'Opening…', sub: null, since: 100_000 });
    fileLoaded();
    expect(LoadingStore.since.value).toBe(0);
    LinkDialogStore.busy.value = true;
    expect(loading_view(Date.now() + 3000)!.since).toBe(100_000);
  });
});
