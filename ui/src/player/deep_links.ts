// Links that reach the running program from outside: a later launch with a
// magnet or a halvane:// link, and the magnet the first launch was given.
import { open_link_dialog } from '../menus/dialogs';
import { invoke, listen } from '../native';

const ours = (u: unknown): u is string =>
  typeof u === 'string' && (/^magnet:\?/i.test(u.trim()) || u.trim().startsWith('halvane://'));

function take(urls: unknown): void {
  if (!Array.isArray(urls)) return;
  // One dialog: the last link of a launch is the one left in it.
  const last = urls.filter(ours).pop();
  if (last !== undefined) open_link_dialog(last.trim());
}

export function deep_links_start(): () => void {
  const off = listen<unknown>('deep-link://new-url', take);
  void invoke<string | null>('take_launch_magnet')
    .then((m) => take(m ? [m] : []))
    .catch(() => undefined);
  return off;
}
