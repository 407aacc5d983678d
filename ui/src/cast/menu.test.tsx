import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../native', () => import('../native/double'));

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { answers, cmds, reset_double } from '../native/double';
import { set } from '../i18n/locale';
import { reset_player_store } from '../player/store';
import { CastMenu } from './CastMenu';
import { DeviceCheckDialog } from './DeviceCheckDialog';
import { DeviceCheckStore } from './diagnose';
import { cast_discovery_start, cast_discovery_stop } from './discovery';
import { reset_session } from './session';
import { CastStore } from './store';
import type { CastDeviceInfo, DlnaDeviceInfo } from './types';

const CC: CastDeviceInfo = { id: 'cc-1', name: '<b>Living</b> room', model: 'Chromecast', ip: '10.0.0.5', port: 8009, video: true };
const CC2: CastDeviceInfo = { id: 'cc-2', name: 'Kitchen', model: 'Nest Hub', ip: '10.0.0.9', port: 8009, video: true };
const DL: DlnaDeviceInfo = {
  id: 'uuid:tv', name: 'Samsung', model: 'UE55', ip: '10.0.0.5',
  control_url: 'http://10.0.0.5:9197/dmr/AVTransport/ctl', rendering_url: null, mimes: ['video/mp4'],
};

let root: HTMLElement;
const text = (sel: string) => root.querySelector(sel)?.textContent ?? null;
const step = async (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  reset_double();
  reset_player_store();
  reset_session();
  CastStore.devices.value = [];
  CastStore.dlnaDevices.value = [];
  DeviceCheckStore.open.value = false;
  set('en');
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  cast_discovery_stop();
  vi.useRealTimers();
});

describe('discovery', () => {
  it('polls both lists, restarts Chromecast discovery after nine empty polls and remembers addresses', async () => {
    localStorage.setItem('halvane.tv-hosts', JSON.stringify(['10.0.0.1']));
    cast_discovery_start();
    expect(cmds('cast_discover_start')).toEqual([{ hints: ['10.0.0.1'] }]);
    expect(cmds('dlna_discover_start')).toEqual([{ hints: ['10.0.0.1'] }]);
    await vi.advanceTimersByTimeAsync(7 * 800);
    expect(cmds('cast_discover_stop').length).toBe(0);
    await vi.advanceTimersByTimeAsync(800);
    expect(cmds('cast_discover_stop').length).toBe(1);
    expect(cmds('cast_discover_start').length).toBe(2);
    expect(CastStore.rebuilds.value).toBe(1);
    answers.cast_devices = () => [CC2];
    await vi.advanceTimersByTimeAsync(800);
    expect(CastStore.tvs.value.map((e) => e.name)).toEqual(['Kitchen']);
    expect(JSON.parse(localStorage.getItem('halvane.tv-hosts')!)).toEqual(['10.0.0.9', '10.0.0.1']);
    answers.cast_devices = () => [];
    await vi.advanceTimersByTimeAsync(8 * 800);
    expect(CastStore.rebuilds.value).toBe(1);
  });

  it('never starts a round while the previous one waits, and drops a round that ends after the stop', async () => {
    let release: (v: CastDeviceInfo[]) => void = () => {};
    answers.cast_devices = () => new Promise<CastDeviceInfo[]>((done) => (release = done));
    cast_discovery_start();
    await vi.advanceTimersByTimeAsync(5000);
    expect(cmds('cast_devices').length).toBe(1);
    cast_discovery_stop();
    release([CC]);
    await vi.advanceTimersByTimeAsync(0);
    expect(CastStore.devices.value).toEqual([]);
    expect(cmds('dlna_discover_stop').length).toBe(1);
  });
});

describe('the cast menu', () => {
  it('says it is searching, then that it still is, then why nothing shows', async () => {
    act(() => render(<CastMenu />, root));
    expect(text('.cast-searching')).toBe('Looking for devices…');
    expect(text('.cast-hint')).toMatch(/^The firewall of this system/);
    await step(6000);
    expect(text('.cast-searching')).toBe('Still looking…');
    expect(text('.cast-hint')).toMatch(/^If a firewall asked for permission/);
    await step(2 * 9 * 800);
    expect(CastStore.rebuilds.value).toBe(2);
    expect(text('.cast-hint')).toMatch(/^The TV must be on/);
    act(() => render(null, root));
    expect(CastStore.discovering.value).toBe(false);
    expect(cmds('dlna_discover_stop').length).toBe(1);
  });

  it.each([
    ['en', /incoming connections from the local network/],
    ['ru', /входящие подключения из локальной сети/],
    ['zh', /来自本地网络的传入连接/],
  ] as const)('words the firewall hint for this system in %s', (lang, wording) => {
    set(lang);
    act(() => render(<CastMenu />, root));
    expect(text('.cast-hint')).toMatch(wording);
    expect(text('.cast-hint')).not.toMatch(/private networks|частных сетях|专用网络/);
    act(() => render(null, root));
  });

  it('lists the TVs with their summaries, names as text, and a gear only with two transports', async () => {
    answers.cast_devices = () => [CC, CC2];
    act(() => render(<CastMenu />, root));
    await step(0);
    expect([...root.querySelectorAll('.tv-row')].map((r) => !!r.querySelector('.tv-sweep'))).toEqual([true, true]);
    expect(text('.cast-model')).toBe('Checking how this device can be reached…');
    answers.dlna_devices = () => [DL];
    await step(800);
    const rows = [...root.querySelectorAll('.tv-row')];
    expect(rows.map((r) => r.querySelector('.cast-name')!.textContent)).toEqual(['<b>Living</b> room', 'Kitchen']);
    expect(root.querySelector('.cast-name b')).toBeNull();
    expect(rows.map((r) => !!r.querySelector('.tv-gear'))).toEqual([true, false]);
    expect(rows.map((r) => !!r.querySelector('.tv-sweep'))).toEqual([false, false]);
    act(() => (rows[0]!.querySelector('.tv-gear') as HTMLElement).click());
    expect(text('.tv-settings .tv-seg-opt.sel')).toBe('Auto');
    expect(text('.tv-settings-hint')).toBe('Auto picks Chromecast: the file is repacked first.');
    act(() => (root.querySelector('[data-transport="dlna"]') as HTMLElement).click());
    expect(JSON.parse(localStorage.getItem('halvane.tv-devices')!)).toEqual({ 'cc-1': { transport: 'dlna', name: '<b>Living</b> room', model: 'Chromecast' } });
    expect(text('.tv-settings .tv-seg-opt.sel')).toBe('DLNA');
    expect(text('.tv-settings-hint')).toBeNull();
  });

  it('runs the device check: closes the menu, waits, then shows a failure as its single line', async () => {
    let fail: (e: string) => void = () => {};
    answers.cast_devices = () => [CC];
    answers.dlna_devices = () => [DL];
    answers.cast_diagnose = () => new Promise((_ok, no) => (fail = no));
    act(() =>
      render(
        <>
          <CastMenu />
          <DeviceCheckDialog />
        </>,
        root,
      ),
    );
    await step(0);
    act(() => (root.querySelector('.tv-gear') as HTMLElement).click());
    act(() => (root.querySelector('.tv-diagnose') as HTMLElement).click());
    expect(cmds('cast_diagnose')).toEqual([{ ip: '10.0.0.5', castPort: 8009, dlnaLocation: 'http://10.0.0.5:9197/dmr/' }]);
    expect(text('.diag-wait')).toBe('Checking…');
    expect((root.querySelector('.diag-copy') as HTMLButtonElement).disabled).toBe(true);
    expect(text('.diag-device')).toBe('<b>Living</b> room');
    await act(async () => {
      fail('<img src=x onerror=alert(1)> timed out');
      await vi.advanceTimersByTimeAsync(0);
    });
    const lines = [...root.querySelectorAll('.diag-line')];
    expect(lines.map((l) => l.className)).toEqual(['diag-line fail']);
    expect(text('.diag-name')).toBe('Check');
    expect(text('.diag-note')).toBe('The check could not run.');
    expect(text('.diag-detail')).toBe('<img src=x onerror=alert(1)> timed out');
    expect(root.querySelector('.diag-detail img')).toBeNull();
  });

  it('shows each check with its note only where the dictionary has one', async () => {
    DeviceCheckStore.device.value = { key: 'k', name: 'TV', model: 'TV', ip: '10.0.0.7' };
    DeviceCheckStore.lines.value = [
      { id: 'subnet', state: 'ok', detail: '10.0.0.2' },
      { id: 'dlna_renderer', state: 'ok', detail: 'MediaRenderer:1' },
      { id: 'cast_port', state: 'timeout' },
    ];
    DeviceCheckStore.busy.value = null;
    DeviceCheckStore.open.value = true;
    act(() => render(<DeviceCheckDialog />, root));
    expect(text('.diag-sub')).toBe('10.0.0.7');
    const rows = [...root.querySelectorAll('.diag-line')].map((l) => [
      l.className,
      l.querySelector('.diag-name')?.textContent,
      l.querySelector('.diag-note')?.textContent ?? null,
      l.querySelector('.diag-detail')?.textContent ?? null,
    ]);
    expect(rows).toEqual([
      ['diag-line ok', 'Our address on its subnet', 'The TV will fetch the file from here — it has to be reachable.', '10.0.0.2'],
      ['diag-line ok', 'DLNA renderer', null, 'MediaRenderer:1'],
      ['diag-line timeout', 'Chromecast port', 'No answer within 5 s — the TV may be in standby.', null],
    ]);
  });
});
