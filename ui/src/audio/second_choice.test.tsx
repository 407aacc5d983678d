// Choosing a second subtitle cancels a pending track restore; the lift
// switch of the settings takes effect at once.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { scripted_native } from '../page_state/test_native';
import { PlayerStore } from '../player/store';
import { pending_restore, restore_track_choice } from '../tracks/restore';
import { choose_second_sub } from './second_sub';
import { liftState } from './lift';
import { sections_of, type PanelContext } from '../settings/registry';
import '../settings/mpv_panels';
import { wire_test_ports } from '../page/test_ports';

// Stand-ins for the page around the module.
wire_test_ports();

vi.mock('../settings/rows', () => ({ OptionRows: () => null }));
vi.mock('../settings/fonts', () => ({ FontManager: () => null }));

describe('the second subtitle and the lift', () => {
  it('a chosen second subtitle drops the pending track restore', async () => {
    scripted_native({});
    PlayerStore.filename.value = 'Film.mkv';
    PlayerStore.filePath.value = '/films/Film.mkv';
    await restore_track_choice('sub', { lang: 'en' } as never);
    expect(pending_restore()).not.toBeNull();
    await choose_second_sub(null);
    expect(pending_restore()).toBeNull();
    PlayerStore.filename.value = null;
  });

  it('"keep subtitles above the controls" switches the lift at once', () => {
    set_language('en');
    scripted_native({});
    const root = document.createElement('div');
    const S = sections_of('subs').find((s) => s.id === 'mpv')!.Component;
    const store = new Proxy({}, { get: () => () => '' });
    act(() => render(<S {...({ store, peek: () => {}, peeking: null, props: {}, close: () => {} } as unknown as PanelContext)} />, root));
    const sw = root.querySelector<HTMLButtonElement>('[data-row="sub_lift"] .switch')!;
    expect(liftState.enabled.value).toBe(true);
    act(() => sw.click());
    expect(localStorage.getItem('halvane.subLift')).toBe('0');
    expect(liftState.enabled.value).toBe(false);
    act(() => sw.click());
    expect(liftState.enabled.value).toBe(true);
    act(() => render(null, root));
  });
});
