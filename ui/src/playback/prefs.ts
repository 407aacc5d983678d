// Stored page preferences: JSON values under "halvane." keys. A plain text
// that is not JSON (as older versions or other screens may write) is read as
// it is.
import { read_json, read_text, write_json } from '../player/storage';

export function read_pref(key: string): unknown {
  const v = read_json(key);
  return v !== null ? v : read_text(key);
}

export const write_pref = write_json;
