import { beforeEach, describe, expect, it } from 'vitest';
import { flush, scripted_native } from '../page_state/test_native';
import { toastState } from '../player/toast';
import { set as set_language, t } from '../i18n/locale';
import { UpdateStore, check, release_page, start } from './update';

const OFFER = { version: '1.53.0', body: 'Fixes', inPlace: true };

describe('update flow', () => {
  beforeEach(() => {
    set_language('en');
    UpdateStore.available.value = null;
    UpdateStore.percent.value = null;
  });

  it('keeps no offer when the check fails', async () => {
    UpdateStore.available.value = OFFER;
    scripted_native({ update_check: new Error('offline') });
    await check();
    expect(UpdateStore.available.value).toBeNull();
  });

  it('stages in place, follows the progress, swaps and checks again', async () => {
    let seen: number | null = null;
    const calls = scripted_native({
      update_check: OFFER,
      update_prepare: () => {
        (window as unknown as { __hv_event: (e: string, p: string) => void }).__hv_event('halvane://update-progress', '42');
        seen = UpdateStore.percent.value;
        return { mode: 'inplace', version: '1.53.0', files: 3, reason: null };
      },
      update_commit: null,
    });
    UpdateStore.available.value = OFFER;
    await start();
    expect(seen).toBe(42);
    expect(calls.map((c) => c.cmd)).toEqual(['update_prepare', 'update_commit', 'update_check']);
    expect(UpdateStore.percent.value).toBeNull();
  });

  it('does nothing while an update runs or without an offer', async () => {
    const calls = scripted_native({});
    await start();
    UpdateStore.available.value = OFFER;
    UpdateStore.percent.value = 10;
    await start();
    expect(calls).toEqual([]);
  });

  it('sends a copy that cannot update itself to the release page', async () => {
    const calls = scripted_native({ update_prepare: { mode: 'download', version: null, files: 0, reason: '/opt/x is not writable' } });
    UpdateStore.available.value = OFFER;
    await start();
    await flush();
    expect(calls.find((c) => c.cmd === 'plugin:opener|open_url')?.args.url).toBe(release_page('1.53.0'));
    expect(toastState.value.toast?.text).toBe('Opening the download page — a portable copy has to be unpacked by hand');
    expect(UpdateStore.percent.value).toBeNull();
  });

  it('reports a failed update', async () => {
    scripted_native({ update_prepare: new Error('bad signature') });
    UpdateStore.available.value = OFFER;
    await start();
    expect(toastState.value.toast?.text).toBe('Update failed');
    expect(localStorage.getItem('halvane.resume')).toBeNull();
  });

  it('names the release page of a version', () => {
    expect(t('bar.update', { version: '1.53.0' })).toBe('Update 1.53.0');
    expect(release_page('1.53.0')).toBe('https://github.com/halvane/halvane/releases/tag/v1.53.0');
    expect(release_page(null)).toBe('https://github.com/halvane/halvane/releases/latest');
  });
});
