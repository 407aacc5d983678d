// The relay address rules, and the relay field and news switch of the general tab.
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { DEFAULT_RELAY, RELAY_EXAMPLE, read_relay_address, relay_socket_url, save_relay_address, set_news } from './general_more';
import { sections_of, type PanelContext } from './registry';

beforeEach(() => {
  localStorage.clear();
  set_language('en');
});

describe('relay address', () => {
  it.each<[string, string | null]>([
    ['relay.example.org', 'wss://relay.example.org/ws'],
    ['  https://relay.example.org/base/ ', 'wss://relay.example.org/base/ws'],
    ['WSS://relay.example.org', 'wss://relay.example.org/ws'],
    ['http://localhost:8080/base/', 'ws://localhost:8080/base/ws'],
    ['ws://127.0.0.1:9000', 'ws://127.0.0.1:9000/ws'],
    ['http://[::1]:9000', 'ws://[::1]:9000/ws'],
    ['http://relay.example.org', null],
    ['ftp://relay.example.org', null],
    ['https://', null],
    ['', null],
  ])('%s', (address, want) => {
    expect(relay_socket_url(address)).toBe(want);
  });

  it('stores the trimmed address and an empty one brings back the default', () => {
    expect(read_relay_address()).toBe(DEFAULT_RELAY);
    save_relay_address('  https://relay.example.org/// ');
    expect(localStorage.getItem('halvane.relay')).toBe('https://relay.example.org');
    expect(read_relay_address()).toBe('https://relay.example.org');
    save_relay_address('   ');
    expect(localStorage.getItem('halvane.relay')).toBeNull();
    expect(read_relay_address()).toBe(DEFAULT_RELAY);
  });
});

describe('general tab rows', () => {
  const root = document.createElement('div');
  document.body.appendChild(root);
  const draw = (id: string) => {
    const S = sections_of('general').find((s) => s.id === id)!.Component;
    act(() => render(<S {...({} as PanelContext)} />, root));
  };

  it('the relay field stores on change and warns of an address that will not do', () => {
    draw('together');
    const input = root.querySelector<HTMLInputElement>('[data-row="relay"] input')!;
    expect(input.placeholder).toBe(RELAY_EXAMPLE);
    expect(root.querySelector('[data-row="relay"] .set-hint')?.textContent).toMatch(/No server is built in/);
    act(() => {
      input.value = 'http://relay.example.org/';
      input.dispatchEvent(new Event('input'));
      input.dispatchEvent(new Event('change'));
    });
    expect(localStorage.getItem('halvane.relay')).toBe('http://relay.example.org');
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(root.querySelector('[data-row="relay"] .set-hint')?.textContent).toMatch(/needs https/);
    act(() => render(null, root));
  });

  it('the news switch keeps the rest of the announcement record', () => {
    localStorage.setItem('halvane.announce', JSON.stringify({ shown: { a: 2 }, dismissed: ['b'], lastVersion: '1.0' }));
    draw('news');
    const sw = root.querySelector<HTMLButtonElement>('[data-row="news"] .switch')!;
    expect(sw.getAttribute('aria-checked')).toBe('true');
    act(() => sw.click());
    expect(JSON.parse(localStorage.getItem('halvane.announce')!)).toEqual({ shown: { a: 2 }, dismissed: ['b'], lastVersion: '1.0', enabled: false });
    expect(sw.getAttribute('aria-checked')).toBe('false');
    set_news(true);
    expect(JSON.parse(localStorage.getItem('halvane.announce')!).enabled).toBe(true);
    act(() => render(null, root));
  });
});
