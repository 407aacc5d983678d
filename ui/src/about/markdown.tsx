// The few Markdown forms of the notices file, drawn as elements: headings,
// paragraphs, lists, fenced blocks, `code` and **bold**. Every piece of the
// text lands in a text node, so nothing in it can become markup.
import type { ComponentChildren, VNode } from 'preact';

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

export function Markdown({ text }: { text: string }) {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  const blocks: VNode[] = [];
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
    const line = lines[i]!;
    const fence = /^(`{3,})\s*\S*\s*$/.exec(line);
    if (fence) {
      endPara();
      endList();
      const body: string[] = [];
      for (i++; i < lines.length && lines[i]!.trimEnd() !== fence[1]; i++) body.push(lines[i]!);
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
  return <div class="markdown">{blocks}</div>;
}
