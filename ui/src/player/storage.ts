// Texts and JSON values in local storage. Storage errors never surface: a
// read that fails or does not parse is empty, a write that fails is skipped.

export function read_text(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function write_text(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // full or unavailable storage: the value is not kept
  }
}

export function parse_json(raw: string | null): unknown {
  try {
    return raw === null ? null : (JSON.parse(raw) as unknown);
  } catch {
    return null;
  }
}

export function read_json(key: string): unknown {
  return parse_json(read_text(key));
}

export function write_json(key: string, value: unknown): void {
  try {
    write_text(key, JSON.stringify(value));
  } catch {
    // a value JSON cannot hold is not kept either
  }
}

export function remove_key(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // as above
  }
}

export type Obj = Record<string, unknown>;

export function is_obj(v: unknown): v is Obj {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// A stored text holding a JSON object, or null for anything else.
export function parse_object(raw: string | null): Obj | null {
  const v = parse_json(raw);
  return is_obj(v) ? v : null;
}

export function read_object<T = Obj>(key: string): Record<string, T> {
  const v = read_json(key);
  return is_obj(v) ? (v as Record<string, T>) : {};
}

export function read_list(key: string): unknown[] {
  const v = read_json(key);
  return Array.isArray(v) ? v : [];
}

const ts_of = (v: unknown): number => (is_obj(v) && typeof v.ts === 'number' && Number.isFinite(v.ts) ? v.ts : 0);

// Deletes the entries with the oldest `ts` until at most `cap` are left.
export function cap_by_ts(store: Obj, cap: number): string[] {
  const keys = Object.keys(store);
  if (keys.length <= cap) return [];
  const gone = keys.sort((a, b) => ts_of(store[a]) - ts_of(store[b])).slice(0, keys.length - cap);
  for (const k of gone) delete store[k];
  return gone;
}

export function write_capped(key: string, store: Obj, cap: number): void {
  cap_by_ts(store, cap);
  write_json(key, store);
}
