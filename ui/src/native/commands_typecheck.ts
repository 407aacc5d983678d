// Compiled with the page by tsc (npm run build), never run: each call marked
// below is wrong for its command's declaration, so tsc fails the build when
// one of them stops being an error.
import { invoke } from './index';

export function declared_calls(): void {
  const folder: Promise<[string, boolean]> = invoke('torrent_dir');
  const status = invoke('torrent_status', { infoHash: 'ab', index: 0 });
  void folder;
  void status;
}

export function wrong_calls(): void {
  // @ts-expect-error an argument of the wrong type
  void invoke('torrent_status', { infoHash: 1, index: 0 });
  // @ts-expect-error a missing argument
  void invoke('torrent_status', { infoHash: 'ab' });
  // @ts-expect-error no arguments where some are declared
  void invoke('torrent_status');
  // @ts-expect-error an argument the command does not take
  void invoke('torrent_status', { infoHash: 'ab', index: 0, extra: true });
  // @ts-expect-error a command nobody declared
  void invoke('no_such_command');
  // @ts-expect-error an answer of another type than the declared one
  const size: Promise<string> = invoke('cast_cache_size');
  void size;
  // @ts-expect-error a call site stating its own answer type
  void invoke<string>('torrent_dir');
}
