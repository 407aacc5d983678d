import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it, vi } from 'vitest';
import { Markdown, PAGE_CHARS } from './markdown';

const shape = (el: Element): unknown[] =>
  [...el.children].map((c) => [c.tagName.toLowerCase(), c.children.length ? shape(c) : c.textContent]);

describe('the notices text', () => {
  it('is drawn as headings, paragraphs, lists and blocks, never as markup of its own', () => {
    const root = document.createElement('div');
    const text = [
      '# Third-party notices', '', 'Halvane is built', 'on these.', '', '## mpv', '',
      'Packages: libmpv2 0.35.1.', '- one `a<b`', '- **two**', '', '````', 'Copyright <img src=x onerror=alert(1)>', '```', '````',
      '<script>alert(1)</script>',
    ].join('\n');
    render(<Markdown text={text} />, root);
    expect(shape(root.firstElementChild!)).toEqual([
      ['h3', 'Third-party notices'],
      ['p', 'Halvane is built on these.'],
      ['h4', 'mpv'],
      ['p', 'Packages: libmpv2 0.35.1.'],
      ['ul', [['li', [['code', 'a<b']]], ['li', [['strong', 'two']]]]],
      ['pre', 'Copyright <img src=x onerror=alert(1)>\n```'],
      ['p', '<script>alert(1)</script>'],
    ]);
    expect(root.querySelector('img, script')).toBeNull();
  });

  it('draws megabytes a page at a time, the next as the reader nears the end, in order', () => {
    const seen: ((e: { isIntersecting: boolean }[]) => void)[] = [];
    vi.stubGlobal('IntersectionObserver', class {
      constructor(cb: (e: { isIntersecting: boolean }[]) => void) {
        seen.push(cb);
      }
      observe() {}
      disconnect() {}
    });
    const body = 'x'.repeat(PAGE_CHARS / 4);
    const sections = Array.from({ length: 12 }, (_, i) => `## part ${i}\n\n\`\`\`\n${body}\n\`\`\`\n\ntext ${i}`);
    const root = document.createElement('div');
    act(() => render(<Markdown text={sections.join('\n\n')} />, root));
    const heads = () => [...root.querySelectorAll('h4')].map((h) => h.textContent);
    const first = heads();
    expect(first.length).toBeGreaterThan(0);
    expect(first.length).toBeLessThan(12);
    expect(root.querySelector('.markdown-more')).not.toBeNull();
    // Out of sight, nothing more; near the end, the next page.
    act(() => seen.at(-1)!([{ isIntersecting: false }]));
    expect(heads()).toEqual(first);
    for (let i = 0; i < 12 && root.querySelector('.markdown-more'); i++) act(() => seen.at(-1)!([{ isIntersecting: true }]));
    expect(heads()).toEqual(Array.from({ length: 12 }, (_, i) => `part ${i}`));
    expect([...root.querySelectorAll('p')].map((p) => p.textContent)).toEqual(Array.from({ length: 12 }, (_, i) => `text ${i}`));
    expect(root.querySelector('.markdown-more')).toBeNull();
    vi.unstubAllGlobals();
  });
});
