// The few Markdown forms of the notices file, drawn as elements: headings,
// paragraphs, lists, fenced blocks, `code` and **bold**. Every piece of the
// text lands in a text node, so nothing in it can become markup.
import { Fragment, type ComponentChildren, type VNode } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';

// The notices run to megabytes, and laying them out at once held the page
// for seconds (for longer than a minute on a busy machine): they are drawn
// a page of about this many characters at a time, the next one as the
// reader nears the end of the last.
export const PAGE_CHARS = 64 * 1024;

function inline(text: string): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  const re = /`([^`]+)`|\*\*([^*]+)\*\*/g;
  let at = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    out.push(m[1] !== undefined ? <code>{m[1]}</code> : <strong>{m[2]}</strong>);
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function pages_of(text: string): VNode[][] {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const pages: VNode[][] = [];
  let blocks: VNode[] = [];
  let chars = 0;
  // Pages end between blocks.
  const endPage = () => {
    if (chars < PAGE_CHARS) return;
    pages.push(blocks);
    blocks = [];
    chars = 0;
  };
  let para: string[] = [];
  let list: string[] = [];
  const endPara = () => {
    if (para.length) blocks.push(<p>{inline(para.join(' '))}</p>);
    para = [];
  };
  const endList = () => {
    if (list.length) blocks.push(<ul>{list.map((i) => <li>{inline(i)}</li>)}</ul>);
    list = [];
  };
  for (let i = 0; i < lines.length; i++) {
    endPage();
    const line = lines[i]!;
    chars += line.length + 1;
    const fence = /^(`{3,})\s*\S*\s*$/.exec(line);
    if (fence) {
      endPara();
      endList();
      const body: string[] = [];
      for (i++; i < lines.length && lines[i]!.trimEnd() !== fence[1]; i++) {
        body.push(lines[i]!);
        chars += lines[i]!.length + 1;
      }
      blocks.push(<pre>{body.join('\n')}</pre>);
      continue;
    }
    const head = /^(#{1,6})\s+(.*)$/.exec(line);
    if (head) {
      endPara();
      endList();
      const Tag = `h${Math.min(6, head[1]!.length + 2)}` as 'h3';
      blocks.push(<Tag>{inline(head[2]!.trim())}</Tag>);
      continue;
    }
    const item = /^\s*[-*]\s+(.*)$/.exec(line);
    if (item) {
      endPara();
      list.push(item[1]!);
      continue;
    }
    if (line.trim() === '') {
      endPara();
      endList();
      continue;
    }
    endList();
    para.push(line.trim());
  }
  endPara();
  endList();
  if (blocks.length) pages.push(blocks);
  return pages;
}

export function Markdown({ text }: { text: string }) {
  const pages = useMemo(() => pages_of(text), [text]);
  const [shown, setShown] = useState(1);
  const more = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const mark = more.current;
    if (!mark) return;
    if (typeof IntersectionObserver === 'undefined') {
      setShown(pages.length);
      return;
    }
    const near = new IntersectionObserver((seen) => {
      if (seen.some((e) => e.isIntersecting)) setShown((n) => Math.min(n + 1, pages.length));
    }, { rootMargin: '800px 0px' });
    near.observe(mark);
    return () => near.disconnect();
  }, [shown, pages]);
  return (
    <div class="markdown">
      {pages.slice(0, shown).map((p, i) => (
        <Fragment key={i}>{p}</Fragment>
      ))}
      {shown < pages.length ? <div class="markdown-more" ref={more} /> : null}
    </div>
  );
}
