// What these controls need from screens built elsewhere (watch-together,
// casting, the chrome, the remembered-choice store). Each has a harmless
// stand-in until its owner plugs in the real one with `plug`.
import type { Track } from '../player/store';
import type { TrackSignature } from './match';
import { localTrackMemory, type TrackMemory } from './memory';

export interface QueueEntryRef {
  index: number;
  path: string;
}

export interface Neighbours {
  memory: TrackMemory;
  roomShares(kind: 'audio' | 'sub'): boolean;
  shareTrackChoice(kind: 'audio' | 'sub', sig: TrackSignature | null): void;
  castRemote(): boolean;
  castSession(): boolean;
  castForwardAudio(track: Track): void;
  castForwardSubtitle(track: Track | null): void;
  castPlayEntry(entry: QueueEntryRef): void;
  setFileDialogOpen(open: boolean): void;
  // The file-change curtain and the video fade of the window.
  closeCurtain(): Promise<void>;
}

export const neighbours: Neighbours = {
  memory: localTrackMemory,
  roomShares: () => false,
  shareTrackChoice: () => {},
  castRemote: () => false,
  castSession: () => false,
  castForwardAudio: () => {},
  castForwardSubtitle: () => {},
  castPlayEntry: () => {},
  setFileDialogOpen: () => {},
  closeCurtain: async () => {},
};

export function plug(parts: Partial<Neighbours>): void {
  Object.assign(neighbours, parts);
}
