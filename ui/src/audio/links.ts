// What delays and offsets read and write in the per-file memories; the
// history module puts its own functions here when it starts.
export interface StoredDelays {
  sub: number;
  audio: number;
  sub2: number;
  subSpeed: number;
}

export type DelayKind = 'subDelay' | 'audioDelay' | 'sub2Delay';

export const memory = {
  storedDelays: (_path: string): StoredDelays => ({ sub: 0, audio: 0, sub2: 0, subSpeed: 1 }),
  rememberDelay: (_path: string, _kind: DelayKind, _seconds: number): void => {},
  rememberSubSpeed: (_path: string, _factor: number): void => {},
  // The second subtitle track chosen for a file (none remembers "no").
  rememberSecond: (_path: string | null, _track: { id: number } | null): void => {},
};
