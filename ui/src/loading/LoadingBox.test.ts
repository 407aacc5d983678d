import { describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { LinkDialogStore } from '../player/stores';
import { LoadingStore, loading_view } from './LoadingBox';

describe('the loading box', () => {
  it('shows a room opening what it plays', () => {
    set_language('en');
    expect(loading_view(5000)).toBeNull();
    LoadingStore.roomSince.value = 1000;
    expect(loading_view(5000)).toEqual({ title: 'Opening what the room is watching…', sub: null, since: 1000, shaded: false });
    LoadingStore.roomSince.value = 0;
  });

  it('shows the check of an opening torrent, and a playing torrent waiting for data with its reason', () => {
    set_language('en');
    LinkDialogStore.busy.value = true;
    LoadingStore.since.value = 1000;
    LoadingStore.title.value = 'torrent.connecting';
    LoadingStore.checking.value = 42;
    expect(loading_view(5000)?.title).toBe('Checking the downloaded parts… 42%');
    LoadingStore.checking.value = null;
    expect(loading_view(5000)?.title).toBe('Connecting to peers…');
    LinkDialogStore.busy.value = false;
    LoadingStore.waitingSince.value = 2000;
    LoadingStore.advice.value = 'torrent.no_one_has';
    expect(loading_view(5000)).toEqual({ title: 'Waiting for data…', sub: 'No one who is connected has this part yet', since: 2000, shaded: false });
    LoadingStore.waitingSince.value = 0;
    LoadingStore.advice.value = null;
    expect(loading_view(5000)).toBeNull();
  });
});
