// The Torrents tab's network and storage sections against a scripted native side.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
vi.mock('../native', () => import('../native/double'));
import { answers, cmds, reset_double } from '../native/double';
import { set as set_language } from '../i18n/locale';
import { sections_of, type PanelContext } from './registry';
import { toastState } from '../player/toast';
import { port_line } from './TorrentSettingsPanel';
import { RouteChoiceStore, TorrentPrefsStore, default_prefs } from '../torrent/prefs';
import { wire_page_ports } from '../page/ports';

// The page's own wiring, as the program has it.
wire_page_ports();

const root = document.createElement('div');
document.body.appendChild(root);
// A few turns of the event loop, so that chained native answers land.
const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });

async function draw(id: string) {
  const S = sections_of('torrents').find((s) => s.id === id)!.Component;
  act(() => render(null, root));
  act(() => render(<S {...({ props: { onclose: () => {} } } as unknown as PanelContext)} />, root));
  await settle();
}

const VIEW = {
  interfaces: [
    { name: 'eth0', label: 'eth0', addr: '192.168.1.5', vpn: false },
    { name: 'wg0', label: 'wg0', addr: '10.8.0.2', vpn: true },
  ],
  direct: 'eth0',
  via: 'wg0',
  via_vpn: true,
};

beforeEach(() => {
  reset_double();
  localStorage.clear();
  set_language('en');
  TorrentPrefsStore.value = default_prefs();
  RouteChoiceStore.view.value = null;
  RouteChoiceStore.runRoute.value = null;
  answers.net_interfaces = () => VIEW;
  answers.torrent_port_status = () => ({ state: 'no_session', port: 0, detail: null });
  answers.torrent_set_route = () => true;
  answers.torrent_set_encryption = () => true;
  answers.torrent_dir = () => ['/home/anna/.cache/app.halvane/torrents', true];
});

describe('port line', () => {
  it.each<[boolean, unknown, string | null]>([
    [true, null, 'Checking the port…'],
    [false, null, null],
    [false, { state: 'off', port: 0, detail: null }, null],
    [false, { state: 'mapped', port: 6881, detail: '192.168.1.5:6881' }, 'Port 6881 is open on the router (192.168.1.5:6881)'],
    [false, { state: 'unmapped', port: 6881, detail: null }, 'The router did not open port 6881'],
    [false, { state: 'no_router', port: 6881, detail: 'timeout' }, 'No UPnP router answered'],
    [false, { state: 'no_session', port: 0, detail: null }, 'The port is checked once a torrent is open'],
  ])('checking %s, %j', (checking, status, want) => {
    expect(port_line(checking, status)).toBe(want);
  });
});

describe('network section', () => {
  it('lists the routes with the VPN tag, warns when a choice goes around the VPN, and saves a pick', async () => {
    await draw('network');
    expect(root.querySelector('h3')?.textContent).toBe('Network');
    const buttons = [...root.querySelectorAll<HTMLButtonElement>('[data-row="torrent_route"] .seg')];
    expect(buttons.map((b) => b.textContent)).toEqual(['Automatic', 'Direct: eth0', 'eth0 · 192.168.1.5', 'wg0 · 10.8.0.2 · VPN']);
    expect(root.querySelector('.route-now')?.textContent).toBe('Now through wg0 (VPN)');
    expect(root.querySelector('.route-exposed')).toBeNull();
    await act(async () => buttons[1]!.click());
    await settle();
    expect(cmds('torrent_set_route')).toEqual([{ route: { kind: 'direct' } }]);
    expect(TorrentPrefsStore.value.route).toEqual({ kind: 'direct' });
    expect(root.querySelector('.route-exposed')?.textContent).toMatch(/real IP address/);
    expect(toastState.value.toast?.text).toBe('Route changed, the torrent was closed');
  });

  it('shows a chosen interface that is gone as a disabled row, and direct disabled without a direct route', async () => {
    TorrentPrefsStore.value = { ...default_prefs(), route: { kind: 'iface', name: 'usb0' } };
    answers.net_interfaces = () => ({ ...VIEW, direct: null, interfaces: VIEW.interfaces.slice(1) });
    await draw('network');
    const buttons = [...root.querySelectorAll<HTMLButtonElement>('[data-row="torrent_route"] .seg')];
    expect(buttons.map((b) => [b.textContent, b.disabled, b.classList.contains('selected')])).toEqual([
      ['Automatic', false, false],
      ['Direct, around the VPN', true, false],
      ['wg0 · 10.8.0.2 · VPN', false, false],
      ['usb0 (not available)', true, true],
    ]);
  });

  it('stores a valid proxy on change and refuses one that is not a SOCKS5 address', async () => {
    answers.torrent_set_proxy = () => true;
    await draw('network');
    const input = root.querySelector<HTMLInputElement>('[data-row="torrent_proxy"] input')!;
    expect(input.placeholder).toBe('socks5://127.0.0.1:1080');
    act(() => {
      input.value = 'http://proxy:8080';
      input.dispatchEvent(new Event('input'));
      input.dispatchEvent(new Event('change'));
    });
    expect(root.querySelector('[data-row="torrent_proxy"] .warn')?.textContent).toBe('That is not a SOCKS5 address: socks5://host:port');
    expect(cmds('torrent_set_proxy')).toEqual([]);
    act(() => {
      input.value = 'socks5://127.0.0.1:1080';
      input.dispatchEvent(new Event('input'));
      input.dispatchEvent(new Event('change'));
    });
    await settle();
    expect(cmds('torrent_set_proxy').length).toBe(1);
    expect(TorrentPrefsStore.value.proxy).toBe('socks5://127.0.0.1:1080');
  });

  it('switches encryption through the segmented row', async () => {
    await draw('network');
    const only = [...root.querySelectorAll<HTMLButtonElement>('[data-row="torrent_enc"] .seg')].find((b) => b.textContent === 'Only encrypted')!;
    await act(async () => only.click());
    await settle();
    expect(cmds('torrent_set_encryption')).toEqual([{ mode: 'only' }]);
  });
});

describe('storage section', () => {
  it('shows the folder, changes it through the folder dialog, and reports a refusal', async () => {
    answers['plugin:dialog|open'] = () => '/media/films';
    answers.torrent_set_dir = () => {
      throw 'not writable';
    };
    await draw('storage');
    expect(root.querySelector('.torrent-dir-path')?.textContent).toBe('/home/anna/.cache/app.halvane/torrents');
    expect(root.querySelector('.torrent-dir')?.textContent).toMatch(/player's own folder/);
    expect(root.querySelector('.dir-reset')).toBeNull();
    const change = [...root.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Change…')!;
    await act(async () => change.click());
    await settle();
    expect(cmds('plugin:dialog|open')[0]).toMatchObject({
      options: { directory: true, defaultPath: '/home/anna/.cache/app.halvane/torrents' },
    });
    expect(cmds('torrent_set_dir')).toEqual([{ path: '/media/films' }]);
    expect(root.querySelector('[data-row="torrent_dir"] .warn')?.textContent).toBe('Could not use that folder: not writable');
    expect(cmds('torrent_dir').length).toBe(2);
  });

  it('offers the reset away from the default, and clears the downloaded torrents', async () => {
    let folder: [string, boolean] = ['/media/films', false];
    answers.torrent_dir = () => folder;
    answers.torrent_set_dir = () => {
      folder = ['/home/anna/.cache/app.halvane/torrents', true];
      return null;
    };
    answers.torrent_clear_cache = () => 3 * 1_048_576;
    answers.torrent_list = () => [];
    await draw('storage');
    expect(root.querySelector('.torrent-dir-path')?.textContent).toBe('/media/films');
    expect(root.querySelector('.torrent-dir')?.textContent).not.toMatch(/player's own folder/);
    await act(async () => root.querySelector<HTMLButtonElement>('.dir-reset')!.click());
    await settle();
    expect(cmds('torrent_set_dir')).toEqual([{ path: null }]);
    expect(root.querySelector('.torrent-dir')?.textContent).toMatch(/player's own folder/);
    expect(root.querySelector('.dir-reset')).toBeNull();
    const clear = root.querySelector<HTMLButtonElement>('[data-row="torrent_cache"] button')!;
    await act(async () => clear.click());
    await settle();
    expect(cmds('torrent_clear_cache').length).toBe(1);
    expect(toastState.value.toast?.text).toBe('Freed 3 MB');
  });
});
