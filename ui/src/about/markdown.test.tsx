import { render } from 'preact';
import { describe, expect, it } from 'vitest';
import { Markdown } from './markdown';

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
});
