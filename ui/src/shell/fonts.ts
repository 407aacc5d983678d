// The interface font: the first page waits for it, at most 1,500 ms.
export function font_wait(doc: Document = document, limitMs = 1500): Promise<void> {
  const fonts = (doc as Document & { fonts?: FontFaceSet }).fonts;
  if (!fonts) return Promise.resolve();
  const load = (sample: string) => fonts.load('16px Rubik', sample).then(() => undefined, () => undefined);
  return Promise.race([
    Promise.all([load('Aa'), load('Яя')]).then(() => undefined),
    new Promise<void>((resolve) => setTimeout(resolve, limitMs)),
  ]);
}
