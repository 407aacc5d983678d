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
  // Back in hit testing in the render that shows it, not after the effect:
  // on a slow page the click that follows the pointer's move came first.
  return idle && gone;
}
