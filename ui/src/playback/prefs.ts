// Stored page preferences: JSON values under "halvane." keys. Older
// versions wrote some plain texts, which are read as they are.

export function read_pref(key: string): unknown {
  let raw: string | null;
  try {
    raw = localStorage.getItem(key);
  } catch {
    return null;
  }
  if (raw === null) return null;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return raw;
  }
}

export function write_pref(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // a failed write is ignored
  }
}
