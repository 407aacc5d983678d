// Chrome that faded out while idle leaves hit testing 300 ms later.
import { useEffect, useState } from 'preact/hooks';

export const GONE_AFTER_MS = 300;

export function useGone(idle: boolean): boolean {
  const [gone, setGone] = useState(false);
  useEffect(() => {
    if (!idle) {
      setGone(false);
      return;
    }
    const t = setTimeout(() => setGone(true), GONE_AFTER_MS);
    return () => clearTimeout(t);
  }, [idle]);
  return gone;
}
