import { ConsoleLogRing, console_ring_set_verbose, console_ring_snapshot, format_arg, record } from './console_ring';

beforeEach(() => {
  Object.assign(ConsoleLogRing, { entries: [], total: 0, dropped: 0, verbose: false });
});

describe('console log ring', () => {
  it('keeps 5,000 lines, and 20,000 when verbose', () => {
    for (let i = 0; i < 6000; i++) record('log', ['x']);
    expect(console_ring_snapshot().lines).toHaveLength(5000);
    expect(ConsoleLogRing.dropped).toBe(1000);
    console_ring_set_verbose(true);
    for (let i = 0; i < 6000; i++) record('log', ['x']);
    expect(ConsoleLogRing.entries).toHaveLength(11000);
    console_ring_set_verbose(false);
    expect(ConsoleLogRing.entries).toHaveLength(5000);
  });

  it('an entry longer than the unit limit stays alone', () => {
    record('log', ['a']);
    for (let i = 0; i < 600; i++) record('log', [{ s: 'y'.repeat(1990) }]);
    expect(ConsoleLogRing.total).toBeLessThanOrEqual(1 << 20);
    ConsoleLogRing.total = 0;
    ConsoleLogRing.entries = [];
    ConsoleLogRing.entries.push('z'.repeat((1 << 20) + 5));
    ConsoleLogRing.total = (1 << 20) + 5;
    record('log', ['b']);
    expect(ConsoleLogRing.entries).toHaveLength(1);
    expect(ConsoleLogRing.entries[0]).toMatch(/\[log\] b$/);
  });

  it.each([
    ['text', 'text'],
    [{ a: 1 }, '{"a":1}'],
    [undefined, 'undefined'],
    ['y'.repeat(3000), 'y'.repeat(2000) + ' …[+1000]'],
  ])('formats %s', (arg, want) => expect(format_arg(arg)).toBe(want));

  it('an entry is the UTC time, the level and the arguments', () => {
    record('warn', ['a', 2], new Date('2024-01-02T03:04:05.678Z'));
    expect(ConsoleLogRing.entries[0]).toBe('03:04:05.678 [warn] a 2');
    const e = new Error('boom');
    e.stack = undefined;
    expect(format_arg(e)).toBe('Error: boom');
  });
});

describe('console log ring at page start', () => {
  const levels = ['error', 'warn', 'log', 'info', 'debug'] as const;
  let saved: Pick<Console, (typeof levels)[number]>;
  beforeEach(() => {
    saved = { error: console.error, warn: console.warn, log: console.log, info: console.info, debug: console.debug };
    document.body.innerHTML = '<div id="app"></div>';
  });
  afterEach(() => {
    Object.assign(console, saved);
    vi.doUnmock('../page/PlayerPage');
    vi.resetModules();
  });

  it('keeps what the page modules log while they load', async () => {
    vi.resetModules();
    const quiet = vi.fn();
    console.warn = quiet;
    // A page module that logs as it is evaluated, as the real ones may.
    vi.doMock('../page/PlayerPage', () => {
      console.warn('page module loading');
      return { PlayerPage: () => null };
    });
    await import('../main');
    const ring = await import('./console_ring');
    expect(ring.console_ring_snapshot().lines.some((l) => l.endsWith('[warn] page module loading'))).toBe(true);
    expect(quiet).toHaveBeenCalledWith('page module loading');
  });
});
