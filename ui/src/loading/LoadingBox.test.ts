import { describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { LoadingStore, loading_view } from './LoadingBox';

describe('the loading box', () => {
  it('shows a room opening what it plays', () => {
    set_language('en');
    expect(loading_view(5000)).toBeNull();
    LoadingStore.roomSince.value = 1000;
    expect(loading_view(5000)).toEqual({ title: 'Opening what the room is watching…', sub: null, since: 1000, shaded: false });
    LoadingStore.roomSince.value = 0;
  });
});
