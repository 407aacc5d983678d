// Writing text to the clipboard.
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

export async function write_clipboard(text: string): Promise<void> {
  if (copy_by_selection(text)) return;
  await navigator.clipboard.writeText(text);
}
