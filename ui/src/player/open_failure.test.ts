import { beforeEach, describe, expect, it } from 'vitest';
import { flush, scripted_native } from '../page_state/test_native';
import { set as set_language } from '../i18n/locale';
import { note_open_attempt, show_open_failure } from './open_failure';
import { clear_toast, toastState } from './toast';

describe('a failed open says why', () => {
  beforeEach(() => {
    set_language('en');
    clear_toast();
  });

  it.each([
    ['a missing file', '/v/gone.mkv', [false], 'loading failed', 'Could not open “gone.mkv”', 'The file is no longer there'],
    [
      'an unreadable file',
      '/v/junk.mkv',
      [true],
      'unrecognized file format',
      'Could not open “junk.mkv”',
      'The file is damaged, still downloading, or in a format the player cannot read (unrecognized file format)',
    ],
    ['a refused connection', 'http://127.0.0.1:9/a.mp4', [true], 'loading failed', 'Could not open it. For a website, yt-dlp may need updating', 'loading failed'],
    ['a site link yt-dlp could not read', 'https://example.org/watch?v=1', [true], 'loading failed', 'yt-dlp could not open the link', 'loading failed'],
  ])('%s', async (_n, path, exists, error, text, sub) => {
    scripted_native({ paths_exist: exists });
    note_open_attempt(path);
    await show_open_failure(error);
    await flush();
    expect(toastState.value.toast).toMatchObject({ text, sub });
  });
});
