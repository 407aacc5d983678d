// Every page keeps its recent console lines for the problem report.
const LIMITS = {
  normal: { entries: 5000, units: 1 << 20 },
  verbose: { entries: 20000, units: 4 << 20 },
};
const ARG_LIMIT = 2000;

export const ConsoleLogRing = {
  entries: [] as string[],
  total: 0,
  dropped: 0,
  verbose: false,
  installed: false,
};

export function format_arg(arg: unknown): string {
  let text: string;
  if (typeof arg === 'string') text = arg;
  else if (arg instanceof Error) text = arg.stack ? `${arg.message}\n${arg.stack}` : `${arg.name}: ${arg.message}`;
  else {
    let json: string | undefined;
    try {
      json = JSON.stringify(arg);
    } catch {
      json = undefined;
    }
    text = json ?? String(arg);
  }
  return text.length > ARG_LIMIT ? `${text.slice(0, ARG_LIMIT)} …[+${text.length - ARG_LIMIT}]` : text;
}

function trim(): void {
  const r = ConsoleLogRing;
  const lim = r.verbose ? LIMITS.verbose : LIMITS.normal;
  let drop = 0;
  while (r.entries.length - drop > lim.entries || (r.total > lim.units && r.entries.length - drop > 1)) {
    r.total -= r.entries[drop]!.length;
    drop++;
  }
  if (drop) {
    r.entries.splice(0, drop);
    r.dropped += drop;
  }
}

export function record(level: string, args: unknown[], now = new Date()): void {
  const entry = `${now.toISOString().slice(11, 23)} [${level}] ${args.map(format_arg).join(' ')}`;
  ConsoleLogRing.entries.push(entry);
  ConsoleLogRing.total += entry.length;
  trim();
}

export function console_ring_set_verbose(on: boolean): void {
  ConsoleLogRing.verbose = on;
  trim();
}

export function console_ring_snapshot(): { lines: string[]; dropped: number } {
  return { lines: [...ConsoleLogRing.entries], dropped: ConsoleLogRing.dropped };
}

type Level = 'error' | 'warn' | 'log' | 'info' | 'debug';

export function console_ring_install(): void {
  if (ConsoleLogRing.installed || typeof console === 'undefined') return;
  ConsoleLogRing.installed = true;
  for (const level of ['error', 'warn', 'log', 'info', 'debug'] as Level[]) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      if ((level !== 'info' && level !== 'debug') || ConsoleLogRing.verbose) record(level, args);
      original(...args);
    };
  }
  if (typeof window !== 'undefined') {
    window.addEventListener('error', (ev) => record('uncaught', [ev.error ?? ev.message]));
    window.addEventListener('unhandledrejection', (ev) => record('unhandled', [ev.reason]));
  }
}
