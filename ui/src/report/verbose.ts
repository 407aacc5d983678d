// The verbose-log switch: mirrors the native state, which lasts until the
// process ends, and sizes the interface log ring to match.
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { console_ring_set_verbose } from '../player/console_ring';

export interface DebugLogState {
  verbose: boolean;
  since: number | null;
  from_env: boolean;
}

export const DiagLogStore = {
  on: signal(false),
  since: signal<number | null>(null),
  fromEnv: signal(false),
};

export function apply_debug_state(st: DebugLogState): void {
  DiagLogStore.on.value = st.verbose;
  DiagLogStore.since.value = st.since ?? null;
  DiagLogStore.fromEnv.value = st.from_env;
  console_ring_set_verbose(st.verbose);
}

export async function load_debug_log_state(): Promise<void> {
  try {
    apply_debug_state(await invoke('debug_log_state'));
  } catch (err) {
    console.warn('debug_log_state failed:', err);
  }
}

export async function set_debug_log(on: boolean): Promise<void> {
  try {
    apply_debug_state(await invoke('debug_log_set', { on }));
    console.info(`[logs] verbose log ${on ? 'on' : 'off'}`);
  } catch (err) {
    console.warn('debug_log_set failed:', err);
  }
}

