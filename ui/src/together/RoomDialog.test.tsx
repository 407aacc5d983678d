import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { set as set_language } from '../i18n/locale';
import { clientDeps, join_room, leave_room, RoomStore } from './client';
import { DeepLinkStore } from './deep_link';
import { RoomDialog } from './RoomDialog';
import { FakeSocket, last_socket } from './test_socket';

const member = (id: string, name: string, over: Record<string, unknown> = {}) => ({ id, name, ready: true, reason: '', link: 'good', ...over });

function enter(me: string, members: unknown[]) {
  join_room('ABC123');
  const ws = last_socket();
  ws.open();
  ws.deliver({
    t: 'welcome', room: 'ABC123', me, host: 'h', hostOnly: false, shareAudio: true, shareSubs: false,
    members, waiting: [], now: Date.now(), timeline: { content: null, rev: 0 },
  });
  return ws;
}

describe('the room dialog', () => {
  let root: HTMLDivElement;
  const show = () => act(() => render(<RoomDialog onclose={() => {}} />, root));
  const text = () => root.textContent ?? '';
  const q = <T extends Element>(sel: string) => root.querySelector<T>(sel);

  beforeEach(() => {
    set_language('en');
    localStorage.setItem('halvane.relay', 'https://relay.example.org/');
    FakeSocket.all = [];
    clientDeps.socket = (url) => new FakeSocket(url) as unknown as WebSocket;
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(() => {
    leave_room();
    render(null, root);
    root.remove();
    localStorage.clear();
  });

  it('without a relay says so and offers the settings', () => {
    localStorage.removeItem('halvane.relay');
    show();
    expect(text()).toContain('No room server is set.');
    expect(q<HTMLButtonElement>('.room-create')!.disabled).toBe(true);
    expect(q('.room-relay-open')).not.toBeNull();
  });

  it('puts the join field first when opened with a join code, and takes the code', () => {
    DeepLinkStore.code.value = 'XYZ987';
    show();
    expect(DeepLinkStore.code.value).toBe('');
    expect(q<HTMLInputElement>('.room-code-input')!.value).toBe('XYZ-987');
    const choices = [...q('.room-choices')!.children].map((c) => c.className);
    expect(choices[0]).toBe('room-join');
    expect(q('.room-go')!.className).toContain('primary');
  });

  it('an open dialog takes a later join link into its join field', () => {
    show();
    expect(q('.room-choices')!.firstElementChild!.className).toContain('room-create');
    act(() => {
      DeepLinkStore.code.value = 'QRS456';
    });
    expect(DeepLinkStore.code.value).toBe('');
    expect(q<HTMLInputElement>('.room-code-input')!.value).toBe('QRS-456');
    expect(q('.room-choices')!.firstElementChild!.className).toBe('room-join');
    expect(q<HTMLButtonElement>('.room-go')!.disabled).toBe(false);
  });

  it('a link to this room, then at once one to another, still asks for the other', async () => {
    enter('h', [member('h', 'Hal')]);
    show();
    // The first link's render has run, its clean-up not yet, when the second comes.
    DeepLinkStore.code.value = 'ABC123';
    await Promise.resolve();
    DeepLinkStore.code.value = 'QRS456';
    await act(async () => {
      await new Promise((r) => setTimeout(r, 150));
    });
    expect(text()).toContain('This link is for room QRS-456. Leave room ABC-123 and join it?');
    expect(DeepLinkStore.code.value).toBe('QRS456');
  });

  it('in a room, a join link for another room asks before leaving it', () => {
    const ws = enter('h', [member('h', 'Hal')]);
    show();
    act(() => {
      DeepLinkStore.code.value = 'ABC123';
    });
    // the room this player is in already
    expect(q('.room-switch')).toBeNull();
    expect(DeepLinkStore.code.value).toBe('');
    act(() => {
      DeepLinkStore.code.value = 'QRS456';
    });
    expect(text()).toContain('This link is for room QRS-456. Leave room ABC-123 and join it?');
    act(() => q<HTMLButtonElement>('.room-switch-stay')!.click());
    expect(q('.room-switch')).toBeNull();
    expect(RoomStore.room.value).toBe('ABC123');
    expect(ws.of('bye')).toHaveLength(0);
    act(() => {
      DeepLinkStore.code.value = 'QRS456';
    });
    act(() => q<HTMLButtonElement>('.room-switch-join')!.click());
    expect(ws.of('bye')).toHaveLength(1);
    const next = last_socket();
    expect(next).not.toBe(ws);
    next.open();
    expect(next.of('hello')[0]).toMatchObject({ room: 'QRS456' });
    // while it connects the join field shows the new code
    expect(q<HTMLInputElement>('.room-code-input')!.value).toBe('QRS-456');
    expect(DeepLinkStore.code.value).toBe('');
  });

  it('a guest sees the rules disabled; member names are text', () => {
    enter('g', [member('h', '<b>Hal</b>'), member('g', '')]);
    show();
    const switches = root.querySelectorAll<HTMLButtonElement>('.room-rules .switch');
    expect([...switches].every((s) => s.disabled)).toBe(true);
    expect(text()).toContain('Only the host changes the room’s rules.');
    expect(root.querySelector('b')).toBeNull();
    expect(text()).toContain('<b>Hal</b>');
    expect(text()).toContain('Someone');
    // this member's own mark waits for its own grade
    expect(root.querySelectorAll('.room-link')).toHaveLength(1);
    expect(q('.room-copy-link')).not.toBeNull();
  });

  it('the host flips one rule at a time', () => {
    const ws = enter('h', [member('h', 'Hal'), member('g', 'Gus')]);
    show();
    const subs = root.querySelectorAll<HTMLButtonElement>('.room-rules .switch')[2]!;
    expect(subs.disabled).toBe(false);
    act(() => subs.click());
    expect(ws.of('mode')).toEqual([{ t: 'mode', shareSubs: true }]);
  });

  it('a room of one shows no link marks and no clock line', () => {
    enter('h', [member('h', 'Hal')]);
    RoomStore.uncertainty.value = 12;
    show();
    expect(root.querySelectorAll('.room-link')).toHaveLength(0);
    expect(q('.room-clock')).toBeNull();
  });

  it('shows the waiting line and readiness badges', () => {
    const ws = enter('h', [member('h', 'Hal'), member('g', 'Gus', { ready: false, reason: 'buffering' })]);
    act(() =>
      ws.deliver({ t: 'members', members: [member('h', 'Hal'), member('g', 'Gus', { ready: false, reason: 'buffering' })], host: 'h', waiting: ['g'], hostOnly: false, shareAudio: true, shareSubs: false }),
    );
    show();
    expect(text()).toContain('Waiting for Gus');
    expect(q('.room-badge.loading')!.textContent).toBe('loading');
  });

  it('copies the invite link', async () => {
    const write = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: write }, configurable: true });
    document.execCommand = () => false;
    enter('h', [member('h', 'Hal')]);
    show();
    await act(async () => {
      q<HTMLButtonElement>('.room-copy-link')!.click();
      for (let i = 0; i < 5; i++) await Promise.resolve();
    });
    expect(write).toHaveBeenCalledWith('https://relay.example.org/j/ABC123');
    expect(q('.room-copy-link')!.textContent).toBe('Copied');
  });
});
