// Links that reach the running program from outside: a later launch with a
// magnet or a halvane:// link, the links the first launch was given and its
// magnet. A join link leaves its room code for the room dialog; a magnet
// goes to the link dialog.
import { effect } from '@preact/signals';
import { open_link_dialog } from '../menus/dialogs';
import { invoke, listen } from '../native';
import { take_launch_link } from '../together/address';
import { DeepLinkStore } from '../together/deep_link';
import { unexpected } from '../player/unexpected';

function take(urls: unknown): void {
  if (!Array.isArray(urls)) return;
  const found = take_launch_link(urls);
  if (!found) return;
  if ('magnet' in found) DeepLinkStore.magnet.value = found.magnet;
  else DeepLinkStore.code.value = found.code;
}

export function deep_links_start(): () => void {
  void invoke('plugin:deep-link|register', { protocol: 'halvane' }).catch(unexpected('page/deep_links: invoke plugin:deep-link|register'));
  const off = listen<unknown>('deep-link://new-url', take);
  const stopMagnet = effect(() => {
    const magnet = DeepLinkStore.magnet.value;
    if (!magnet) return;
    DeepLinkStore.magnet.value = '';
    open_link_dialog(magnet);
  });
  void invoke('plugin:deep-link|get_current')
    .then(take)
    .catch(unexpected('page/deep_links: .then'));
  void invoke('take_launch_magnet')
    .then((m) => take(m ? [m] : []))
    .catch(unexpected('page/deep_links: .then'));
  return () => {
    off();
    stopMagnet();
  };
}
