// Each settings tab opens at its top, in a dialog of one height.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { scripted_native } from '../page_state/test_native';
import { SettingsDialog } from './SettingsDialog';
import './general';
import './mpv_panels';

vi.mock('./rows', () => ({ OptionRows: () => null, OptionRow: () => null }));
vi.mock('./fonts', () => ({ FontManager: () => null }));

describe('the settings tabs', () => {
  it('a new tab opens scrolled to its top, and the dialog keeps one height', async () => {
    set_language('en');
    scripted_native({ user_mpv_conf: { path: '/c/mpv.conf', options: [] } });
    const root = document.createElement('div');
    document.body.append(root);
    act(() => render(<SettingsDialog onclose={() => {}} />, root));
    const body = root.querySelector<HTMLElement>('.dialog-body')!;
    const scrolled = vi.fn();
    body.scrollTo = scrolled as never;
    expect(root.querySelector('.dialog')!.classList.contains('steady')).toBe(true);
    const tab = root.querySelector<HTMLElement>('[data-tab]:not(.selected)')!;
    act(() => tab.click());
    expect(scrolled).toHaveBeenCalledWith({ top: 0 });
    act(() => render(null, root));
  });
});
