// The first key of an action and the tooltip texts that carry it; the keys
// part puts its own lookup here when it starts.
export const actionKeys = {
  first: (_action: string): string | null => null,
};

export function with_key(label: string, action: string | null): string {
  const key = action ? actionKeys.first(action) : null;
  return key ? `${label} (${key})` : label;
}
