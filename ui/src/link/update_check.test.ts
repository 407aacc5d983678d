// The update button of a torrent without a feed says what the catalog found.
import { describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { scripted_native } from '../page_state/test_native';
import { toastState } from '../player/toast';
import { LinkDialogStore } from '../torrent/dialog_state';
import type { TorrentRecord } from '../torrent/records';
import { catalog_update } from './flows';

const origin = { url: 'https://t.example/1', title: 'Show', original: 'Show', year: 2020, season: 1, quality: 1080, release: 'Show S01' };

describe('the catalog update check of a torrent', () => {
  it.each([
    ['without an origin', null, {}, 'This torrent did not come from the catalog or a feed — paste the link yourself'],
    ['with nothing newer', origin, { catalog_find_update: null }, 'No update found'],
    ['when the check fails', origin, { catalog_find_update: new Error('indexer down') }, 'Could not check for updates'],
  ] as const)('%s', async (_what, o, answers, want) => {
    set_language('en');
    scripted_native({ catalog_indexer_key: '', ...answers });
    const record = { infoHash: 'ab'.repeat(20), origin: o } as unknown as TorrentRecord;
    await catalog_update(record);
    expect(toastState.value.toast?.text).toBe(want);
    expect(LinkDialogStore.updateFor.value).toBe(record);
    expect(LinkDialogStore.updateValue.value).toBe('');
  });
});
