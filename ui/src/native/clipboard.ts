// Writing text to the clipboard.
import { invoke } from './index';

// A copy from a selection works inside the click itself; the asynchronous
// clipboard is the second way for web views that refuse the first.
function copy_by_selection(text: string): boolean {
  const area = document.createElement('textarea');
  area.value = text;
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } finally {
    area.remove();
  }
  return ok;
}

// The program's own clipboard first: the web view's copy hands the display
// a text that a paste which never reads it can stall the window on.
export async function write_clipboard(text: string): Promise<void> {
  try {
    await invoke('clipboard_write_text', { text });
    return;
  } catch (err) {
    console.warn('clipboard_write_text failed, copying through the page:', err);
  }
  if (copy_by_selection(text)) return;
  await navigator.clipboard.writeText(text);
}
