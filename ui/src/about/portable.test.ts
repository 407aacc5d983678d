import { beforeEach, describe, expect, it } from 'vitest';
import { scripted_native } from '../page_state/test_native';
import { PortableStore, portable_sync, set_handler } from './portable';

const sets = (calls: { cmd: string; args: Record<string, unknown> }[]) => calls.filter((c) => c.cmd === 'shell_handler_set').map((c) => c.args.on);

describe('portable copy and the shell handler', () => {
  beforeEach(() => localStorage.clear());

  it('never touches the handler of an installed copy', async () => {
    const calls = scripted_native({ portable_state: { portable: true, installed: true, location: '/opt/h' }, shell_handler_state: true });
    await portable_sync();
    expect(PortableStore.installed.value).toBe(true);
    expect(calls.map((c) => c.cmd)).toEqual(['portable_state']);
  });

  it('becomes the handler unless the user said off, and gives it up when they did', async () => {
    let on = false;
    const answers = {
      portable_state: { portable: true, installed: false, location: '/media/usb/Halvane' },
      shell_handler_state: () => on,
      shell_handler_set: (a: { on: boolean }) => ((on = a.on), null),
    };
    let calls = scripted_native(answers);
    await portable_sync();
    expect([sets(calls), PortableStore.handler.value]).toEqual([[true], true]);

    localStorage.setItem('halvane.handler', 'off');
    calls = scripted_native(answers);
    await portable_sync();
    expect([sets(calls), PortableStore.handler.value]).toEqual([[false], false]);

    calls = scripted_native(answers);
    await set_handler(true);
    expect([localStorage.getItem('halvane.handler'), sets(calls), PortableStore.handler.value]).toEqual(['on', [true], true]);
  });
});
