// A portable copy can make itself the system's handler for videos and links;
// the user's wish is kept in "halvane.handler" (absent = on).
import { signal } from '@preact/signals';
import { invoke } from '../native';
import { read_text, write_text } from '../player/storage';

export const HANDLER_KEY = 'halvane.handler';

export const PortableStore = {
  active: signal(false),
  location: signal<string | null>(null),
  installed: signal(false),
  handler: signal(false),
};

async function read_handler(): Promise<void> {
  try {
    PortableStore.handler.value = await invoke('shell_handler_state');
  } catch (err) {
    console.warn('shell_handler_state failed:', err);
  }
}

export async function portable_sync(): Promise<void> {
  let st: { portable: boolean; installed: boolean; location: string | null };
  try {
    st = await invoke('portable_state');
  } catch (err) {
    console.warn('portable state failed:', err);
    return;
  }
  const s = PortableStore;
  s.active.value = st.portable;
  s.installed.value = st.installed;
  s.location.value = st.location ?? null;
  if (!st.portable || st.installed) return;
  await read_handler();
  const wish = read_text(HANDLER_KEY) !== 'off';
  if (wish === s.handler.value) return;
  try {
    await invoke('shell_handler_set', { on: wish });
  } catch (err) {
    console.warn('could not set the shell handler:', err);
  }
  await read_handler();
}

export async function set_handler(on: boolean): Promise<void> {
  write_text(HANDLER_KEY, on ? 'on' : 'off');
  try {
    await invoke('shell_handler_set', { on });
  } catch (err) {
    console.warn('could not change the shell handler:', err);
  }
  await read_handler();
}

