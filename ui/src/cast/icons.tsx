// The device-kind and cast icons.
import type { DeviceKind } from './types';

export function KindIcon({ kind, size = 22 }: { kind: DeviceKind | null; size?: number }) {
  const k = kind ?? 'tv';
  return (
    <svg class={`cast-kind kind-${k}`} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      {k === 'speaker' ? (
        <path fill="currentColor" d="M7 2h10a2 2 0 0 1 2 2v16a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2zm5 9a4 4 0 1 0 0 8 4 4 0 0 0 0-8zm0-6a1.5 1.5 0 1 0 0 3 1.5 1.5 0 0 0 0-3z" />
      ) : k === 'box' ? (
        <path fill="currentColor" d="M3 9h18a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1v-4a1 1 0 0 1 1-1zm14 2.5a1 1 0 1 0 0 1h.01a1 1 0 0 0 0-1z" />
      ) : (
        <path fill="currentColor" d="M3 4h18a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1h-7v2h3v1H7v-1h3v-2H3a1 1 0 0 1-1-1V5a1 1 0 0 1 1-1zm1 2v9h16V6z" />
      )}
    </svg>
  );
}

export function CastIcon({ size = 48 }: { size?: number }) {
  return (
    <svg class="cast-icon" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <path
        fill="currentColor"
        d="M21 3H3a2 2 0 0 0-2 2v3h2V5h18v14h-7v2h7a2 2 0 0 0 2-2V5a2 2 0 0 0-2-2zM1 18v3h3a3 3 0 0 0-3-3zm0-4v2a5 5 0 0 1 5 5h2a7 7 0 0 0-7-7zm0-4v2a9 9 0 0 1 9 9h2A11 11 0 0 0 1 10z"
      />
    </svg>
  );
}
