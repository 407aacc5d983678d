// A .torrent that cannot be read: the link dialog says why and shows that
// file, not the link that was typed before it.
import { describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { scripted_native } from '../page_state/test_native';
import { LinkDialogStore } from '../torrent/dialog_state';
import { openTorrentSource } from './flows';

describe('a torrent file that is not one', () => {
  it('shows its own error beside its own path', async () => {
    set_language('en');
    scripted_native({ torrent_add: new Error('not a bencoded torrent') });
    const box = LinkDialogStore.box;
    box.value.value = 'https://example.org/some/earlier/page';
    box.failed.value = true;
    await openTorrentSource('/home/u/Downloads/bad.torrent');
    expect(LinkDialogStore.linkOpen.value).toBe(true);
    expect(box.torrentError.value).toBe('Could not open the torrent: not a bencoded torrent');
    expect(box.value.value).toBe('/home/u/Downloads/bad.torrent');
    expect(box.failed.value).toBe(false);
  });
});
