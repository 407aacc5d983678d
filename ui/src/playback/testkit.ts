// For the page tests only: a scripted mpv bridge and native side behind
// `invoke`, recording every mpv write in the order it was made.
import type { Track } from '../player/store';

type Handler = (args: Record<string, unknown>) => unknown;

export const fake = {
  props: new Map<string, unknown>(),
  // "cmd name arg…" and "set name=value", in order.
  log: [] as string[],
  answers: new Map<string, Handler>(),
  onCommand: undefined as ((name: string, args: (string | number)[]) => unknown) | undefined,
  onSet: undefined as ((name: string, value: unknown) => void) | undefined,
  reset(): void {
    this.props.clear();
    this.log.length = 0;
    this.answers.clear();
    this.onCommand = undefined;
    this.onSet = undefined;
  },
  // What the page wrote to mpv, without the reads.
  writes(prefix = ''): string[] {
    return this.log.filter((l) => l.startsWith(prefix));
  },
};

export async function fakeInvoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (cmd === 'plugin:libmpv|get_property') {
    const name = args.name as string;
    if (fake.props.has(name)) return fake.props.get(name);
    throw 'property unavailable';
  }
  if (cmd === 'plugin:libmpv|set_property') {
    const name = args.name as string;
    fake.log.push(`set ${name}=${String(args.value)}`);
    fake.props.set(name, args.value);
    fake.onSet?.(name, args.value);
    return null;
  }
  if (cmd === 'plugin:libmpv|command') {
    const name = args.name as string;
    const list = (args.args as (string | number)[]) ?? [];
    fake.log.push(['cmd', name, ...list.map(String)].join(' '));
    const r = await fake.onCommand?.(name, list);
    if (name === 'set' && list.length === 2) fake.props.set(String(list[0]), list[1]);
    return r ?? null;
  }
  const h = fake.answers.get(cmd);
  if (h) return h(args);
  throw `Command ${cmd} not found`;
}

export type FakeTrack = Partial<Omit<Track, 'label' | 'secondary'>> & {
  type: 'audio' | 'sub' | 'video';
  mainSelection?: number;
  albumart?: boolean;
};

// Fills track-list/… the way mpv answers it.
export function set_track_list(tracks: FakeTrack[]): void {
  for (const k of [...fake.props.keys()]) if (k.startsWith('track-list/')) fake.props.delete(k);
  fake.props.set('track-list/count', tracks.length);
  tracks.forEach((t, n) => {
    const p = `track-list/${n}/`;
    fake.props.set(p + 'type', t.type);
    fake.props.set(p + 'id', t.id ?? n + 1);
    fake.props.set(p + 'selected', t.selected ?? false);
    if (t.mainSelection !== undefined) fake.props.set(p + 'main-selection', t.mainSelection);
    if (t.albumart !== undefined) fake.props.set(p + 'albumart', t.albumart);
    if (t.title) fake.props.set(p + 'title', t.title);
    if (t.lang) fake.props.set(p + 'lang', t.lang);
    if (t.codec) fake.props.set(p + 'codec', t.codec);
    fake.props.set(p + 'forced', t.forced ?? false);
    fake.props.set(p + 'external', t.external ?? false);
    if (t.path) fake.props.set(p + 'external-filename', t.path);
    if (t.channels) fake.props.set(p + 'demux-channel-count', t.channels);
  });
}

export function track(id: number, extra: Partial<Track> = {}): Track {
  return {
    id, selected: false, secondary: false, label: `Track ${id}`, lang: null, title: null, codec: null,
    forced: false, external: false, path: null, channels: null, ...extra,
  };
}

export const tick = (ms = 0) => new Promise<void>((r) => setTimeout(r, ms));
