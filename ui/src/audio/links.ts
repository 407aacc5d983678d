// What delays and offsets read and write in the per-file memories: the
// history's (memory.ts), handed in by the page at its start.
export interface StoredDelays {
  sub: number;
  audio: number;
  sub2: number;
  subSpeed: number;
}

export type DelayKind = 'subDelay' | 'audioDelay' | 'sub2Delay';

export interface AudioMemory {
  storedDelays(path: string): StoredDelays;
  rememberDelay(path: string, kind: DelayKind, seconds: number): void;
  rememberSubSpeed(path: string, factor: number): void;
  // The second subtitle track chosen for a file (none remembers "no").
  rememberSecond(path: string | null, track: { id: number } | null): void;
}

export const memory = {} as AudioMemory;

export function wire_audio_memory(ports: AudioMemory): void {
  Object.assign(memory, ports);
}
