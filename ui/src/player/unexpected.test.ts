import { ConsoleLogRing, console_ring_install } from './console_ring';
import { toastState } from './toast';
import { action_failed, unexpected } from './unexpected';

// The ring over a quiet console, as the page installs it.
beforeAll(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  console_ring_install();
});
beforeEach(() => {
  Object.assign(ConsoleLogRing, { entries: [], total: 0, dropped: 0 });
});

const last_line = () => ConsoleLogRing.entries.at(-1) ?? '';

describe('the reporter of the unexpected', () => {
  it('logs the failure with its context to the interface log and answers the fallback', async () => {
    const got = await Promise.reject(new Error('mpv is gone')).catch(unexpected('reading the chapters', 0));
    expect(got).toBe(0);
    expect(last_line()).toMatch(/\[error\] unexpected: reading the chapters failed: mpv is gone/);
  });

  it('says the failure of what the user did, with the reason', async () => {
    await Promise.reject('no file manager answered').catch(action_failed('revealing the file', 'Could not open the file manager'));
    expect(toastState.value.toast).toEqual({ text: 'Could not open the file manager', sub: 'no file manager answered', progress: undefined });
    expect(last_line()).toMatch(/unexpected: revealing the file failed: no file manager answered/);
  });
});
