import { describe, expect, it } from 'vitest';
import {
  firstPostMedia,
  isAllowedLinkUrl,
  markdownPlainText,
  parseAnnouncementMarkdown,
  resolveMediaUrl,
  textUnits,
  validateAnnouncements,
  type Run,
} from './content';

const BASE = 'https://updates.halvane.app/announce/feed.json';
const D = 'a'.repeat(64);

function entry(over: Record<string, unknown> = {}, post: Record<string, unknown> = {}) {
  return {
    id: 'news-1',
    show: { titlebar: { emphasis: 'accent' } },
    label: { en: 'New version', ru: 'Новая версия' },
    short: { en: 'What is new' },
    post: { title: { en: 'Title' }, blocks: [], actions: [], ...post },
    ...over,
  };
}
const one = (e: unknown) => validateAnnouncements([e], BASE)[0] ?? null;

describe('validateAnnouncements', () => {
  it.each([
    ['a plain entry', entry(), true],
    ['id with upper case', entry({ id: 'News' }), false],
    ['id of 65 characters', entry({ id: 'a'.repeat(65) }), false],
    ['show {}', entry({ show: {} }), false],
    ['show missing', entry({ show: undefined }), false],
    ['only auto as banner', entry({ show: { auto: { as: 'banner', when: 'launch' } } }), false],
    ['auto without when', entry({ show: { auto: { as: 'post' } } }), false],
    ['blank label', entry({ label: { en: '  ' } }), false],
    ['no short', entry({ short: undefined }), false],
    ['post not an object', entry({ post: 'x' }), false],
    ['post without title', entry({}, { title: { ru: 'Только русский' } }), false],
    ['not an object', 'news', false],
  ])('%s', (_name, raw, kept) => {
    expect(one(raw) !== null).toBe(kept);
  });

  it('reads surfaces and their defaults', () => {
    const e = one(entry({ show: { titlebar: { emphasis: 'loud' }, start: 3 } }))!;
    expect(e.show).toEqual({ titlebar: { emphasis: 'quiet' }, start: { emphasis: 'quiet' }, auto: null });
    expect(one(entry({ show: { start: { emphasis: 'accent' } } }))!.show.start).toEqual({ emphasis: 'accent' });
  });

  it.each([
    [{ times: 2.6 }, { times: 3, delay: 0, autoClose: 0 }],
    [{ times: 0 }, { times: 1 }],
    [{ times: 11 }, { times: 1 }],
    [{ times: '2' }, { times: 1 }],
    [{ delay: -5, autoClose: 700 }, { delay: 0, autoClose: 0 }],
    [{ delay: 30, autoClose: 10 }, { delay: 30, autoClose: 10 }],
  ])('auto fields %j', (fields, want) => {
    const e = one(entry({ show: { auto: { as: 'notification', when: 'start-screen', ...fields } } }))!;
    expect(e.show.auto).toMatchObject({ as: 'notification', when: 'start-screen', ...want });
  });

  it('keeps texts whole, drops bad languages and tags', () => {
    const long = 'x'.repeat(30);
    const e = one(entry({ label: { en: long, ru: '', zh: 7 }, tag: { ru: 'нет en' }, priority: 5.5 }))!;
    expect(e.label).toEqual({ en: long });
    expect(e.tag).toBeNull();
    expect(e.priority).toBe(0);
    expect(one(entry({ tag: { en: 'New' }, priority: -2 }))).toMatchObject({ tag: { en: 'New' }, priority: -2 });
  });

  it('keeps the valid blocks among the first eight', () => {
    const text = (n: number) => ({ type: 'text', md: { en: `t${n}` } });
    const blocks = [
      text(1),
      { type: 'image', src: 'a.png', sha256: D },
      { type: 'gallery' },
      text(2),
      text(3),
      text(4),
      text(5),
      text(6),
      text(9),
    ];
    const e = one(entry({}, { blocks }))!;
    expect(e.post.blocks.map((b) => (b.type === 'text' ? b.md.en : b.type))).toEqual(['t1', 't2', 't3', 't4', 't5', 't6']);
    expect(e.post.layout).toBe('media-top');
  });

  it.each([
    ['a path beside the feed', { type: 'image', src: 'pic.png', sha256: D, alt: { en: 'A' } }, 'https://updates.halvane.app/announce/pic.png'],
    ['one folder up', { type: 'image', src: '../x.png', sha256: D, alt: { en: 'A' } }, 'https://updates.halvane.app/x.png'],
    ['the domain itself', { type: 'image', src: 'https://halvane.app/x.png', sha256: D, alt: { en: 'A' } }, 'https://halvane.app/x.png'],
    ['another host', { type: 'image', src: 'https://cdn.example.org/x.png', sha256: D, alt: { en: 'A' } }, null],
    ['a look-alike host', { type: 'image', src: 'https://evilhalvane.app/x.png', sha256: D, alt: { en: 'A' } }, null],
    ['plain http', { type: 'image', src: 'http://halvane.app/x.png', sha256: D, alt: { en: 'A' } }, null],
    ['no digest', { type: 'image', src: 'x.png', alt: { en: 'A' } }, null],
    ['an upper-case digest', { type: 'image', src: 'x.png', sha256: D.toUpperCase(), alt: { en: 'A' } }, null],
    ['no alt', { type: 'image', src: 'x.png', sha256: D }, null],
  ])('image: %s', (_name, raw, src) => {
    const e = one(entry({}, { blocks: [raw, { type: 'text', md: { en: 'rest' } }] }))!;
    const img = e.post.blocks.find((b) => b.type === 'image');
    expect(img && img.type === 'image' ? img.src : null).toBe(src);
    expect(e.post.blocks.some((b) => b.type === 'text')).toBe(true);
  });

  it.each([
    ['a YouTube source', [{ type: 'youtube', id: 'dQw4w9WgXcQ' }], 1],
    ['a YouTube id of 10 characters', [{ type: 'youtube', id: 'dQw4w9WgXc' }, { type: 'youtube', id: 'dQw4w9WgXcQ' }], 1],
    ['only vimeo', [{ type: 'vimeo', id: '123' }], 0],
    ['a file with its digest', [{ type: 'file', src: 'v.mp4', sha256: D }], 1],
    ['a file without a digest', [{ type: 'file', src: 'v.mp4' }], 1],
    ['a file with a malformed digest', [{ type: 'file', src: 'v.mp4', sha256: 'abc' }], 0],
    ['a file on another host', [{ type: 'file', src: 'https://example.org/v.mp4', sha256: D }], 0],
  ])('video: %s', (_name, sources, count) => {
    const e = one(entry({}, { blocks: [{ type: 'video', poster: 'p.jpg', posterSha256: D, sources }] }))!;
    const v = e.post.blocks[0];
    expect(v && v.type === 'video' ? v.sources.length : 0).toBe(count);
  });

  it('reads subtitles as language → path, or as a path with a digest, from the maker\'s domain only', () => {
    const sources = [
      {
        type: 'file',
        src: 'v.mp4',
        subtitles: {
          en: { src: 'en.vtt', sha256: D },
          ru: 'ru.vtt',
          zh: { src: 'https://example.org/zh.vtt', sha256: D },
          de: 'de.vtt',
        },
      },
      { type: 'file', src: 'w.mp4', subtitles: { en: { src: 'en.vtt', sha256: 'not a digest' }, zh: 'https://example.org/zh.vtt' } },
    ];
    const e = one(entry({}, { blocks: [{ type: 'video', poster: 'p.jpg', posterSha256: D, sources }] }))!;
    const v = e.post.blocks[0]!;
    expect(v.type === 'video' ? v.sources : null).toEqual([
      {
        type: 'file',
        src: 'https://updates.halvane.app/announce/v.mp4',
        sha256: null,
        subtitles: {
          en: { src: 'https://updates.halvane.app/announce/en.vtt', sha256: D },
          ru: { src: 'https://updates.halvane.app/announce/ru.vtt', sha256: null },
        },
      },
      { type: 'file', src: 'https://updates.halvane.app/announce/w.mp4', sha256: null, subtitles: {} },
    ]);
  });

  it('reads lists per language', () => {
    const items = { en: ['1', '2', '3', '4', '5', '6', '7'], ru: ['один', ' '], zh: ['一'] };
    const e = one(entry({}, { blocks: [{ type: 'list', items }, { type: 'list', items: { en: [] } }] }))!;
    expect(e.post.blocks).toEqual([{ type: 'list', items: { en: ['1', '2', '3', '4', '5', '6'], zh: ['一'] } }]);
  });

  it('reads actions', () => {
    const ok = 'https://halvane.app/download';
    const actions = [
      { kind: 'open', label: { en: 'Get it' }, url: { en: ok, ru: 'https://example.org/ru' } },
      { kind: 'dismiss' },
      { kind: 'dismiss', label: { en: 'Later' } },
    ];
    const e = one(entry({}, { actions }))!;
    expect(e.post.actions).toEqual([{ kind: 'open', label: { en: 'Get it' }, url: { en: ok } }, { kind: 'dismiss' }]);
    const bad = one(entry({}, { actions: [{ kind: 'open', label: { en: 'x' }, url: 'http://halvane.app/' }, { kind: 'share' }] }))!;
    expect(bad.post.actions).toEqual([]);
  });

  it('finds the first media of a post', () => {
    const video = { type: 'video', poster: 'p.jpg', posterSha256: D, sources: [{ type: 'youtube', id: 'dQw4w9WgXcQ' }] };
    const image = { type: 'image', src: 'i.png', sha256: 'b'.repeat(64), alt: { en: 'A' } };
    expect(firstPostMedia(one(entry({}, { blocks: [video, image] }))!)).toEqual({
      src: 'https://updates.halvane.app/announce/p.jpg',
      sha256: D,
    });
    expect(firstPostMedia(one(entry())!)).toBeNull();
  });
});

describe('host rules', () => {
  it.each([
    ['https://halvane.app/news', true],
    ['https://www.halvane.app/news', true],
    ['https://github.com/halvane/halvane/releases', true],
    ['https://HALVANE.app/x', true],
    ['https://cdn.halvane.app/x', false],
    ['http://halvane.app/x', false],
    ['https://halvane.app:8443/x', false],
    ['https://user@halvane.app/x', false],
    ['https://user:pw@halvane.app/x', false],
    ['https://evil.org\\.halvane.app/x', false],
    ['https://evil.org%2F.halvane.app/x', false],
    ['https://halvane.app.evil.org/x', false],
    ['javascript:alert(1)', false],
    ['/relative', false],
    ['not a url', false],
  ])('link %s', (url, ok) => {
    expect(isAllowedLinkUrl(url)).toBe(ok);
  });

  it.each([
    ['x.png', 'https://updates.halvane.app/announce/x.png'],
    ['https://halvane.app/x.png', 'https://halvane.app/x.png'],
    ['//cdn.halvane.app/x.png', 'https://cdn.halvane.app/x.png'],
    ['//evil.org/x.png', null],
    ['https://evil.org\\.halvane.app/x.png', null],
    ['https://halvane.app:444/x.png', null],
    ['https://u@halvane.app/x.png', null],
    ['data:image/png;base64,AAAA', null],
    ['', null],
  ])('media %s', (path, want) => {
    expect(resolveMediaUrl(path, BASE)).toBe(want);
  });
});

describe('text units', () => {
  it.each([
    ['abc', 3],
    ['x'.repeat(30), 30],
    ['新版本新版本新版本新版本', 24],
    ['한글', 4],
    ['ＡＢ', 4],
    ['𠀀', 2],
    ['Новая', 5],
  ])('%s', (text, n) => {
    expect(textUnits(text)).toBe(n);
  });
});

const R = (text: string, o: Partial<Run> = {}): Run => ({ text, bold: false, italic: false, link: null, ...o });

describe('markdown', () => {
  it.each<[string, Run[][]]>([
    ['plain', [[R('plain')]]],
    ['**bold *and italic* text**', [[R('bold ', { bold: true }), R('and italic', { bold: true, italic: true }), R(' text', { bold: true })]]],
    ['2 * 3 * 4', [[R('2 '), R(' 3 ', { italic: true }), R(' 4')]]],
    ['\\*not italic\\*', [[R('*not italic*')]]],
    ['** lone', [[R('** lone')]]],
    ['a **b', [[R('a **b')]]],
    ['****', [[R('****')]]],
    ['*a**b**c*', [[R('a', { italic: true }), R('b', { italic: true, bold: true }), R('c', { italic: true })]]],
    ['see [the news](https://halvane.app/news) now', [[R('see '), R('the news', { link: 'https://halvane.app/news' }), R(' now')]]],
    ['[**bold** link]( https://halvane.app/x )', [[R('bold', { bold: true, link: 'https://halvane.app/x' }), R(' link', { link: 'https://halvane.app/x' })]]],
    ['[plain](http://halvane.app/x)', [[R('plain')]]],
    ['[away](https://example.org/)', [[R('away')]]],
    ['[no url]() and [x] (y)', [[R('[no url]() and [x] (y)')]]],
    ['<b>not html</b>', [[R('<b>not html</b>')]]],
    ['one\r\ntwo  \n  three\n \t\nnext\r\rlast', [[R('one two three')], [R('next')], [R('last')]]],
    ['\n\n  \n', []],
  ])('%j', (text, want) => {
    expect(parseAnnouncementMarkdown(text)).toEqual(want);
  });

  it('gives the plain text, paragraphs apart', () => {
    expect(markdownPlainText('**a** [b](https://halvane.app/)\n\n*c*')).toBe('a b\n\nc');
  });
});
